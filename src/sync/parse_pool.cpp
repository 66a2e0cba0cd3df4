/*
 * Runs transcript parses on a fixed set of worker threads. Submit appends a ticketed job to a
 * shared queue under one mutex. A worker pops it, parses outside the lock and files the result by
 * ticket, where Take waits for it. The destructor drops queued jobs and joins the workers.
 */
#include "sync/parse_pool.h"

#include <fcntl.h>
#include <unistd.h>

namespace corvane::sync {

ParsedTranscript ParseTranscript(const ParseJob& job) {
  ParsedTranscript out;
  // O_NONBLOCK: a FIFO named like a transcript must not hang the agent.
  int fd = ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  // Offset 0 needs no seek; a seek that lands anywhere else counts as not opened.
  if (job.start >= 1 && ::lseek(fd, job.start, SEEK_SET) != job.start) {
    ::close(fd);
    return out;
  }
  out.opened = true;
  out.result = parser::ParseStream(fd, job.start, job.options);
  ::close(fd);
  return out;
}

ParsePool::ParsePool(int threads) {
  if (threads < 1) threads = 1;
  workers_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

ParsePool::~ParsePool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // A worker that is mid-parse finishes that job and exits at its next check.
    jobs_.clear();
  }
  job_ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

size_t ParsePool::Submit(ParseJob job) {
  size_t ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ticket = next_ticket_++;
    jobs_.emplace_back(ticket, std::move(job));
  }
  job_ready_.notify_one();
  return ticket;
}

ParsedTranscript ParsePool::Take(size_t ticket) {
  std::unique_lock<std::mutex> lock(mu_);
  result_ready_.wait(lock, [&] { return results_.contains(ticket); });
  auto it = results_.find(ticket);
  ParsedTranscript out = std::move(it->second);
  results_.erase(it);
  return out;
}

void ParsePool::Work() {
  for (;;) {
    std::pair<size_t, ParseJob> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      job_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    ParsedTranscript parsed = ParseTranscript(job.second);
    {
      std::lock_guard<std::mutex> lock(mu_);
      results_.emplace(job.first, std::move(parsed));
    }
    // notify_all is used because any thread waiting in Take may be waiting for this ticket.
    result_ready_.notify_all();
  }
}

}  // namespace corvane::sync
