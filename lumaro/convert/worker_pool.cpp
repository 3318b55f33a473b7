// A mutex-guarded queue of index batches, drained by the workers and by each batch's caller.
#include "lumaro/convert/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "lumaro/cpu_count.h"
#include "lumaro/thread_setup.h"

namespace lumaro {

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name = "lumaro-band-" + std::to_string(i)] {
      // Bands are conversion work: below the I/O threads, as the conversion
      // threads that hand them out. Named last, so that a thread that shows
      // its name is set up.
      lowerThisThreadPriority();
      nameThisThread(name);
      workerLoop();
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workAvailable_.notify_all();
  for (auto& t : threads_) t.join();
}

namespace {

// What setSharedThreads asked for; 0: the CPUs the process may use.
std::atomic<unsigned> sharedThreadsWanted{0};

}  // namespace

void WorkerPool::setSharedThreads(unsigned threads) { sharedThreadsWanted = threads; }

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool([] {
    const unsigned wanted = sharedThreadsWanted;
    return (wanted != 0 ? wanted : usableCpuCount()) - 1;
  }());
  return pool;
}

size_t WorkerPool::claim(Batch& batch) {
  const size_t index = batch.next++;
  if (batch.next == batch.count) queue_.erase(std::find(queue_.begin(), queue_.end(), &batch));
  return index;
}

std::exception_ptr WorkerPool::run(Batch& batch, size_t index) noexcept {
  try {
    batch.task(index);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

void WorkerPool::finish(Batch& batch, std::exception_ptr thrown) {
  if (thrown && !batch.thrown) batch.thrown = std::move(thrown);
  // Notified under the lock: the owner cannot return (and drop the batch)
  // before this thread lets go of the mutex.
  if (++batch.done == batch.count) batch.finished.notify_one();
}

void WorkerPool::workerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    workAvailable_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Batch& batch = *queue_.front();
    const size_t index = claim(batch);
    lock.unlock();
    std::exception_ptr thrown = run(batch, index);
    lock.lock();
    finish(batch, std::move(thrown));
  }
}

void WorkerPool::enqueue(Batch& batch) {
  if (batch.count == 0) return;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(&batch);
  }
  // A band or two at a time is the common case while a picture decodes:
  // waking every worker for it would send most straight back to sleep.
  if (batch.count >= threads_.size()) {
    workAvailable_.notify_all();
  } else {
    for (size_t i = 0; i < batch.count; ++i) workAvailable_.notify_one();
  }
}

void WorkerPool::help(Batch& batch) {
  std::unique_lock lock(mutex_);
  while (batch.next < batch.count) {
    const size_t index = claim(batch);
    lock.unlock();
    std::exception_ptr thrown = run(batch, index);
    lock.lock();
    finish(batch, std::move(thrown));
  }
}

void WorkerPool::waitFor(Batch& batch) {
  std::unique_lock lock(mutex_);
  batch.finished.wait(lock, [&] { return batch.done == batch.count; });
}

void WorkerPool::parallelFor(size_t count, const std::function<void(size_t)>& task) {
  TaskGroup group(*this);
  group.submit(count, task);
  group.wait();
}

void TaskGroup::submit(size_t count, std::function<void(size_t)> task) {
  if (count == 0) return;
  auto& batch = batches_.emplace_back();
  batch.task = std::move(task);
  batch.count = count;
  try {
    pool_.enqueue(batch);
  } catch (...) {
    // Not queued, so nobody will run it; waiting for it would never end.
    batches_.pop_back();
    throw;
  }
}

void TaskGroup::wait() {
  if (std::exception_ptr thrown = join()) std::rethrow_exception(thrown);
}

std::exception_ptr TaskGroup::join() noexcept {
  // Every unclaimed index first, then the waiting: a batch that workers are
  // still finishing must not keep this thread from the next batch's work.
  for (auto& batch : batches_) pool_.help(batch);
  std::exception_ptr first;
  for (auto& batch : batches_) {
    pool_.waitFor(batch);
    if (!first) first = batch.thrown;
  }
  batches_.clear();
  return first;
}

}  // namespace lumaro
