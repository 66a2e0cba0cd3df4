/*
 * Runs one sender thread per client. Each thread takes the oldest waiting batch, calls Ingest and
 * files the answer under the batch's place in hand-over order. All shared state sits behind mu_,
 * and changed_ wakes senders, Send and Drain alike. Answers leave only in that order, through
 * TakeReadyLocked.
 */
#include "sync/upload_queue.h"

#include <utility>

namespace corvane::sync {

UploadQueue::UploadQueue(std::vector<uploader::Client> clients, size_t max_waiting)
    : clients_(std::move(clients)), max_waiting_(max_waiting < 1 ? 1 : max_waiting) {
  senders_.reserve(clients_.size());
  // Each sender keeps a pointer into clients_, which is filled before any thread starts and is not
  // resized afterwards.
  for (uploader::Client& c : clients_) senders_.emplace_back([this, client = &c] { Work(client); });
}

UploadQueue::~UploadQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  // Joining waits for any Ingest call already under way; the queue was cleared, so nothing further
  // is sent.
  for (std::thread& t : senders_) t.join();
}

void UploadQueue::Send(uploader::Batch batch) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return waiting_.size() < max_waiting_; });
    waiting_.emplace_back(handed_over_++, std::move(batch));
  }
  changed_.notify_all();
}

std::vector<Result<uploader::IngestResult>> UploadQueue::TakeAnswers() {
  std::lock_guard<std::mutex> lock(mu_);
  return TakeReadyLocked();
}

std::vector<Result<uploader::IngestResult>> UploadQueue::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  // Once this sum reaches handed_over_, every batch handed over has either been taken or has its
  // answer in answers_.
  changed_.wait(lock, [&] { return taken_ + answers_.size() == handed_over_; });
  return TakeReadyLocked();
}

std::vector<Result<uploader::IngestResult>> UploadQueue::TakeReadyLocked() {
  std::vector<Result<uploader::IngestResult>> ready;
  // Example: batches 0, 1 and 2 answered ok, failed and ok come out as ok, the failure, and the
  // failure again.
  for (auto it = answers_.begin(); it != answers_.end() && it->first == taken_; it = answers_.erase(it)) {
    // After a failure in the order, what a later batch got back no longer
    // counts: the cycle stops at the failure, as with one sender.
    if (handed_failure_) it->second = std::unexpected(*handed_failure_);
    if (!it->second) handed_failure_ = it->second.error();
    ready.push_back(std::move(it->second));
    ++taken_;
  }
  return ready;
}

void UploadQueue::Work(uploader::Client* client) {
  for (;;) {
    uint64_t place = 0;
    uploader::Batch batch;
    std::optional<Error> failed_before;
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      place = waiting_.front().first;
      batch = std::move(waiting_.front().second);
      waiting_.pop_front();
      // If a failure has already come back from any sender, this batch is answered with that error
      // and is not sent.
      failed_before = failed_;
    }
    changed_.notify_all();  // room for another batch
    Result<uploader::IngestResult> answer =
        failed_before ? Result<uploader::IngestResult>(std::unexpected(*failed_before)) : client->Ingest(batch);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!answer && !failed_) failed_ = answer.error();
      answers_.emplace(place, std::move(answer));
    }
    changed_.notify_all();
  }
}

}  // namespace corvane::sync
