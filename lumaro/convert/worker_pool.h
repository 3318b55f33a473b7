// One process-wide set of worker threads that conversions share for their parallel steps.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace lumaro {

class WorkerPool {
 public:
  // threads: number of worker threads besides the callers (may be 0).
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The pool every conversion uses: one worker per CPU the process may use
  // (usableCpuCount), less one, since each caller works on its own tasks
  // too. Started on first use; its threads are named lumaro-band-N and run
  // below the I/O threads' priority.
  static WorkerPool& shared();
  // Sizes shared() for this many CPUs instead (LUMARO_THREADS); only before
  // its first use, which fixes the size for good. 0: usableCpuCount().
  static void setSharedThreads(unsigned threads);

  // Runs task(i) once for every i in [0, count) on the workers and on the
  // calling thread, and returns when all have finished. Safe to call from
  // many threads at once and from inside a task. When tasks throw, every
  // index still runs, and the first exception is rethrown here once all
  // have finished; the workers carry on.
  void parallelFor(size_t count, const std::function<void(size_t)>& task);

  size_t threadCount() const { return threads_.size(); }

 private:
  friend class TaskGroup;
  struct Batch {
    std::function<void(size_t)> task;
    size_t count = 0;
    size_t next = 0;  // the first index nobody has claimed
    size_t done = 0;
    std::exception_ptr thrown;  // the first exception a task threw
    // Only the batch's owner waits for it, so only the owner is woken.
    std::condition_variable finished;
  };

  void workerLoop();
  // Runs one index, catching what it throws: an exception must not end a
  // worker, nor leave the batch's owner waiting for an index that never ends.
  static std::exception_ptr run(Batch& batch, size_t index) noexcept;
  void enqueue(Batch& batch);
  // Runs the batch's unclaimed indices on this thread.
  void help(Batch& batch);
  // Returns once every index of the batch has run.
  void waitFor(Batch& batch);
  // Claims the next index of the batch; removes the batch from the queue once
  // its last index is claimed. Require mutex_.
  size_t claim(Batch& batch);
  // Counts an index as done, keeping the first exception. Require mutex_.
  void finish(Batch& batch, std::exception_ptr thrown);

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::deque<Batch*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Tasks handed to the pool while the caller goes on with other work; wait()
// (or the destructor) then joins in and returns when all have run. Tasks
// refer to the caller's data, so nothing, an exception included, leaves the
// group before its last task has ended.
class TaskGroup {
 public:
  explicit TaskGroup(WorkerPool& pool) : pool_(pool) {}
  // Waits like wait() but drops the tasks' exceptions: it runs when the
  // caller is already leaving, often because of an error of its own.
  ~TaskGroup() { (void)join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues task(i) for every i in [0, count); returns at once. Throws
  // std::bad_alloc when the task cannot be queued, and then queues nothing.
  void submit(size_t count, std::function<void(size_t)> task);
  // Returns when every task submitted so far has run; rethrows the first
  // exception that one of them threw.
  void wait();

 private:
  std::exception_ptr join() noexcept;

  WorkerPool& pool_;
  std::list<WorkerPool::Batch> batches_;  // stable addresses while queued
};

}  // namespace lumaro
