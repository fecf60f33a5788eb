#pragma once
// The packet pipeline: batches of packet slots that a reading thread fills,
// the crypto workers process in parallel, and one sequencing thread finishes
// in the order they were read (so a peer's packets leave in order). Buffers
// are allocated once; no packet allocates.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "engine/endpoint.h"

namespace harbrix::engine {

class Peer;
struct Keypair;
struct DeviceSettings;

struct Slot {
  // kSlotBufferSize bytes; packets and datagrams start at kTunHeadroom.
  std::unique_ptr<std::uint8_t[]> buffer;
  std::unique_ptr<std::uint8_t[]> out;  // outbound batches only: the datagram
  std::size_t length = 0;               // packet (outbound) or datagram (inbound)
  std::size_t outLength = 0;            // datagram (outbound) or plaintext (inbound)
  Endpoint endpoint;                    // source of an inbound datagram
  std::shared_ptr<Peer> peer;           // null: skip this slot
  std::shared_ptr<Keypair> keypair;
  std::uint64_t counter = 0;
  bool ok = false;             // crypto succeeded
  bool authenticated = false;  // inbound: passed the AEAD and the replay window
};

inline constexpr std::size_t kSlotBufferSize = 32 + 65535 + 64;

struct Batch {
  Batch(bool outbound, std::size_t capacity);
  const bool outbound;
  std::vector<Slot> slots;
  std::size_t count = 0;
  std::shared_ptr<const DeviceSettings> settings;
  int mtu = 1420;

  // Completion of the crypto stage.
  void begin(std::size_t jobs);
  void finishJob();
  void waitDone();

  // Scratch for the sequencing stage.
  std::vector<std::span<const std::uint8_t>> sendSpans;
  std::vector<std::span<std::uint8_t>> writeSpans;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
};

// Free batches. get() blocks until one is free; nullptr after stop().
class BatchPool {
 public:
  BatchPool(bool outbound, std::size_t batches, std::size_t capacity);
  Batch* get();
  void put(Batch* batch);
  void stop();

 private:
  std::vector<std::unique_ptr<Batch>> all_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Batch*> free_;
  bool stopped_ = false;
};

// FIFO of batches between the reading and the sequencing thread. pop()
// blocks; after stop() it drains what is left, then returns nullptr.
class Sequencer {
 public:
  void push(Batch* batch);
  Batch* pop();
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Batch*> queue_;
  bool stopped_ = false;
};

// One crypto worker per core. A batch is cut into jobs of consecutive slots.
class WorkerPool {
 public:
  using Process = std::function<void(Batch&, std::size_t begin, std::size_t end)>;
  WorkerPool(std::size_t threads, Process process);
  ~WorkerPool();
  // Hands the batch to `sequencer` (so the order is that of the calls) and
  // its jobs to the workers; the batch counts as pending before it becomes
  // visible to the sequencing thread. A small batch is processed on the
  // calling thread: a hand-off would cost more than its crypto.
  void submit(Batch& batch, Sequencer& sequencer);
  void stop();  // finishes queued jobs, joins

 private:
  struct Job {
    Batch* batch;
    std::size_t begin, end;
  };
  void run();
  Process process_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  std::size_t threadCount_;
  static constexpr std::size_t kInlineBelow = 8;
};

}  // namespace harbrix::engine
