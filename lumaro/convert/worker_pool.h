// One process-wide set of worker threads that conversions share for their parallel steps.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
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

  // The pool every conversion uses: one worker per core less one, since each
  // caller works on its own tasks too. Started on first use.
  static WorkerPool& shared();

  // Runs task(i) once for every i in [0, count) on the workers and on the
  // calling thread, and returns when all have finished. Safe to call from
  // many threads at once and from inside a task.
  void parallelFor(size_t count, const std::function<void(size_t)>& task);

  size_t threadCount() const { return threads_.size(); }

 private:
  friend class TaskGroup;
  struct Batch {
    std::function<void(size_t)> task;
    size_t count = 0;
    size_t next = 0;  // the first index nobody has claimed
    size_t done = 0;
    // Only the batch's owner waits for it, so only the owner is woken.
    std::condition_variable finished;
  };

  void workerLoop();
  void enqueue(Batch& batch);
  // Runs the batch's unclaimed indices on this thread.
  void help(Batch& batch);
  // Returns once every index of the batch has run.
  void waitFor(Batch& batch);
  // Claims the next index of the batch; removes the batch from the queue once
  // its last index is claimed. Require mutex_.
  size_t claim(Batch& batch);
  void finish(Batch& batch);

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::deque<Batch*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Tasks handed to the pool while the caller goes on with other work; wait()
// (or the destructor) then joins in and returns when all have run.
class TaskGroup {
 public:
  explicit TaskGroup(WorkerPool& pool) : pool_(pool) {}
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues task(i) for every i in [0, count); returns at once.
  void submit(size_t count, std::function<void(size_t)> task);
  void wait();

 private:
  WorkerPool& pool_;
  std::list<WorkerPool::Batch> batches_;  // stable addresses while queued
};

}  // namespace lumaro
