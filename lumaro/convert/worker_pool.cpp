// A mutex-guarded queue of index batches, drained by the workers and by each batch's caller.
#include "convert/worker_pool.h"

#include <algorithm>

namespace lumaro {

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { workerLoop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workAvailable_.notify_all();
  for (auto& t : threads_) t.join();
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return pool;
}

size_t WorkerPool::claim(Batch& batch) {
  const size_t index = batch.next++;
  if (batch.next == batch.count) queue_.erase(std::find(queue_.begin(), queue_.end(), &batch));
  return index;
}

void WorkerPool::finish(Batch& batch) {
  // Notified under the lock: the caller cannot return (and drop the batch)
  // before this thread lets go of the mutex.
  if (++batch.done == batch.count) batchFinished_.notify_all();
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    workAvailable_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Batch& batch = *queue_.front();
    const size_t index = claim(batch);
    lock.unlock();
    (*batch.task)(index);
    lock.lock();
    finish(batch);
  }
}

void WorkerPool::parallelFor(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  Batch batch{&task, count};
  std::unique_lock lock(mutex_);
  if (count > 1) {
    queue_.push_back(&batch);
    workAvailable_.notify_all();
  } else {
    batch.next = 1;
    lock.unlock();
    task(0);
    lock.lock();
    finish(batch);
  }
  while (batch.next < count) {
    const size_t index = claim(batch);
    lock.unlock();
    task(index);
    lock.lock();
    finish(batch);
  }
  batchFinished_.wait(lock, [&] { return batch.done == count; });
}

}  // namespace lumaro
