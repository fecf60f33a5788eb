/*
 * Buffers from a BatchPool are filled, then WorkerPool::submit puts each batch on the Sequencer in
 * call order and queues jobs of consecutive slots. Workers run the Process callback on their range
 * and call finishJob. The sequencing side pops batches in the same order and can use waitDone to
 * wait until every job of a batch is finished. BatchPool::put drops each slot's peer and keypair
 * references before the batch is reused, so pending_, count and the slot references are the state
 * the stages share.
 */
#include "engine/pipeline.h"

#include <algorithm>

namespace harbrix::engine {

Batch::Batch(bool isOutbound, std::size_t capacity) : outbound(isOutbound), slots(capacity) {
  // new[] without value-initialisation: pages stay untouched (and not
  // resident) until a large packet uses them.
  for (auto& s : slots) {
    s.buffer.reset(new std::uint8_t[kSlotBufferSize]);
    // Only outbound batches get a second buffer; an inbound slot decrypts inside `buffer`.
    if (outbound) s.out.reset(new std::uint8_t[kSlotBufferSize]);
  }
  sendSpans.reserve(capacity);
  writeSpans.reserve(capacity);
}

void Batch::begin(std::size_t jobs) {
  std::lock_guard lock(mutex_);
  pending_ = jobs;
}

void Batch::finishJob() {
  std::lock_guard lock(mutex_);
  // The last job wakes the waiters; with begin(0) there is nothing to wait for and waitDone
  // returns at once.
  if (--pending_ == 0) cv_.notify_all();
}

void Batch::waitDone() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return pending_ == 0; });
}

BatchPool::BatchPool(bool outbound, std::size_t batches, std::size_t capacity) {
  for (std::size_t k = 0; k < batches; ++k) {
    all_.push_back(std::make_unique<Batch>(outbound, capacity));
    free_.push_back(all_.back().get());
  }
}

Batch* BatchPool::get() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return stopped_ || !free_.empty(); });
  // After stop() no batch is handed out, even when some are free.
  if (stopped_) return nullptr;
  Batch* b = free_.back();
  free_.pop_back();
  return b;
}

void BatchPool::put(Batch* batch) {
  // Only the first `count` slots are cleared, so a retired keypair or removed peer is not kept
  // alive by a batch waiting in the pool.
  for (std::size_t k = 0; k < batch->count; ++k) {
    batch->slots[k].peer.reset();
    batch->slots[k].keypair.reset();
  }
  batch->count = 0;
  batch->settings.reset();
  std::lock_guard lock(mutex_);
  free_.push_back(batch);
  cv_.notify_one();
}

void BatchPool::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  cv_.notify_all();
}

void Sequencer::push(Batch* batch) {
  std::lock_guard lock(mutex_);
  queue_.push_back(batch);
  cv_.notify_one();
}

Batch* Sequencer::pop() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
  // Only an empty queue ends pop(), so batches pushed before stop() are still returned.
  if (queue_.empty()) return nullptr;
  Batch* b = queue_.front();
  queue_.pop_front();
  return b;
}

void Sequencer::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  cv_.notify_all();
}

WorkerPool::WorkerPool(std::size_t threads, Process process)
    : process_(std::move(process)), threadCount_(std::max<std::size_t>(1, threads)) {
  for (std::size_t k = 0; k < threadCount_; ++k) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  stop();
}

void WorkerPool::submit(Batch& batch, Sequencer& sequencer) {
  // Inline path: pending is zero and processing ends before the push, so the sequencer never waits
  // on this batch.
  if (batch.count < kInlineBelow || threadCount_ == 1) {
    batch.begin(0);
    process_(batch, 0, batch.count);
    sequencer.push(&batch);
    return;
  }
  // Small pieces spread a batch over the cores; at least 4 packets a job so
  // that the hand-off costs less than the crypto.
  const std::size_t per = std::max<std::size_t>(4, (batch.count + threadCount_ - 1) / threadCount_);
  const std::size_t jobs = (batch.count + per - 1) / per;
  // The pending count is set before the push, so a waitDone on the popped batch cannot see zero
  // before any job has run.
  batch.begin(jobs);
  sequencer.push(&batch);
  std::lock_guard lock(mutex_);
  for (std::size_t b = 0; b < batch.count; b += per)
    jobs_.push_back({&batch, b, std::min(batch.count, b + per)});
  if (jobs == 1)
    cv_.notify_one();
  else
    cv_.notify_all();
}

void WorkerPool::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      // A worker exits only when the queue is empty, so jobs queued before stop() still run.
      if (jobs_.empty()) return;
      job = jobs_.front();
      jobs_.pop_front();
    }
    process_(*job.batch, job.begin, job.end);
    job.batch->finishJob();
  }
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Clearing makes a second stop(), as from the destructor, join nothing.
  threads_.clear();
}

}  // namespace harbrix::engine
