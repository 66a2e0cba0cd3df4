#include "sync/upload_queue.h"

#include <optional>
#include <utility>

namespace corvane::sync {

UploadQueue::UploadQueue(uploader::Client* client, size_t max_waiting)
    : client_(client), max_waiting_(max_waiting < 1 ? 1 : max_waiting), worker_([this] { Work(); }) {}

UploadQueue::~UploadQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  worker_.join();
}

void UploadQueue::Send(uploader::Batch batch) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return waiting_.size() < max_waiting_; });
    waiting_.push_back(std::move(batch));
    ++handed_over_;
  }
  changed_.notify_all();
}

std::vector<Result<uploader::IngestResult>> UploadQueue::TakeAnswers() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(answers_, {});
}

std::vector<Result<uploader::IngestResult>> UploadQueue::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return answered_ == handed_over_; });
  return std::exchange(answers_, {});
}

void UploadQueue::Work() {
  std::optional<Error> failed;
  for (;;) {
    uploader::Batch batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      batch = std::move(waiting_.front());
      waiting_.pop_front();
    }
    changed_.notify_all();  // room for another batch
    Result<uploader::IngestResult> answer =
        failed ? Result<uploader::IngestResult>(std::unexpected(*failed)) : client_->Ingest(batch);
    if (!answer && !failed) failed = answer.error();
    {
      std::lock_guard<std::mutex> lock(mu_);
      answers_.push_back(std::move(answer));
      ++answered_;
    }
    changed_.notify_all();
  }
}

}  // namespace corvane::sync
