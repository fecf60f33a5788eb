/*
 * Checks MacSupportImage::valid(), the gate on an image record. The id must be exactly 32
 * lower-case hex characters, and the media type exactly "image/jpeg". The size must be 1 to 716800
 * bytes, and the width and height 1 to 2048. Each case starts from a valid image and changes one
 * thing, so a false result comes from that change alone.
 */
#include "portal/mac_support_image.h"

#include <gtest/gtest.h>

namespace harbrix {
namespace {

// The baseline passes every limit, and each case edits its own copy of it.
MacSupportImage image() {
  return {.id = "0123456789abcdef0123456789abcdef",
          .media_type = "image/jpeg",
          .bytes = 1000,
          .width = 640,
          .height = 480};
}

TEST(MacSupportImage, ValidOnlyWithinEveryLimit) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this function pointer, which lets the cases sit in a const
    // array.
    void (*change)(MacSupportImage&);
    bool valid;
  };
  // In "largest", the comma operator sets bytes to 716800 and both dimensions to 2048, which puts
  // every upper limit in one image. Replacing three characters with "../" keeps the id at 32
  // characters, so only the character set is under test there.
  const Case cases[] = {
      {"typical", [](MacSupportImage&) {}, true},
      {"smallest", [](MacSupportImage& i) { i.bytes = i.width = i.height = 1; }, true},
      {"largest", [](MacSupportImage& i) { i.bytes = 716800, i.width = i.height = 2048; }, true},
      {"id of 31", [](MacSupportImage& i) { i.id.pop_back(); }, false},
      {"id of 33", [](MacSupportImage& i) { i.id += "0"; }, false},
      {"upper-case hex", [](MacSupportImage& i) { i.id[10] = 'A'; }, false},
      {"not hex", [](MacSupportImage& i) { i.id[0] = 'g'; }, false},
      {"path characters", [](MacSupportImage& i) { i.id.replace(0, 3, "../"); }, false},
      {"empty id", [](MacSupportImage& i) { i.id.clear(); }, false},
      {"png", [](MacSupportImage& i) { i.media_type = "image/png"; }, false},
      {"upper-case media type", [](MacSupportImage& i) { i.media_type = "IMAGE/JPEG"; }, false},
      {"media type with parameters", [](MacSupportImage& i) { i.media_type = "image/jpeg; q=1"; },
       false},
      {"0 bytes", [](MacSupportImage& i) { i.bytes = 0; }, false},
      {"716801 bytes", [](MacSupportImage& i) { i.bytes = 716801; }, false},
      {"negative bytes", [](MacSupportImage& i) { i.bytes = -1; }, false},
      {"width 0", [](MacSupportImage& i) { i.width = 0; }, false},
      {"width 2049", [](MacSupportImage& i) { i.width = 2049; }, false},
      {"height 0", [](MacSupportImage& i) { i.height = 0; }, false},
      {"height 2049", [](MacSupportImage& i) { i.height = 2049; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so changes never leak from one case into the next.
    MacSupportImage subject = image();
    c.change(subject);
    EXPECT_EQ(subject.valid(), c.valid);
  }
}

}  // namespace
}  // namespace harbrix
