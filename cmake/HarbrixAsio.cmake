# harbrix_asio: standalone Asio, configured the same way in every file that
# includes it. Every target that includes an Asio header links it (directly
# or through a library whose headers include Asio).
#
# Asio decides some of its configuration from macros of the standard library
# that it does not include itself: whether it allocates handlers with
# std::aligned_alloc (freed with std::free) or with operator new (freed with
# operator delete) depends on whether a standard header came before the first
# Asio header. Two files of one program that include them in a different
# order then free each other's handler memory with the wrong function (the
# mismatch AddressSanitizer reports in Asio's recycling allocator). The
# choice is made here once: aligned_alloc, which libstdc++ always offers and
# which keeps over-aligned handlers aligned.
add_library(harbrix_asio INTERFACE)
target_compile_definitions(harbrix_asio INTERFACE
  ASIO_STANDALONE
  ASIO_NO_DEPRECATED
  ASIO_HAS_STD_ALIGNED_ALLOC=1)
