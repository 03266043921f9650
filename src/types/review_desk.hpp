#pragma once
// Runs that wait, their subtitle files written, for a person to read and
// correct the French before the burn-in: the page fetches a waiting run's
// cues and answers with the corrected texts, or gives the run up. A batch
// may have several videos waiting at once, each under an id of its own.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace voxadeo {

// A cue as the subtitle files hold it, with the English of the segment it
// was cut from.
struct ReviewCue {
  double start = 0.0;
  double end = 0.0;
  std::string text_en;
  std::string text_fr;

  bool operator==(const ReviewCue&) const = default;
};

class ReviewDesk {
  struct Review {
    std::string id;
    std::string video_path;
    std::vector<ReviewCue> cues;
    enum class State { waiting, go_on, given_up } state = State::waiting;
    std::vector<std::string> texts;  // the corrected French once told to go on
  };

 public:
  struct Shown {
    std::string id;
    std::string video_path;
    std::vector<ReviewCue> cues;
  };

  // One run's wait; leaves the desk when it goes away.
  class Handle {
   public:
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      std::lock_guard lock(desk_.mutex_);
      desk_.reviews_.remove(review_);
    }

    [[nodiscard]] const std::string& id() const { return review_->id; }

    // The corrected French, one text per cue, once the page says to go on;
    // nothing when the review is given up or `stop` is requested first.
    [[nodiscard]] std::optional<std::vector<std::string>> wait(std::stop_token stop) {
      std::unique_lock lock(desk_.mutex_);
      desk_.answered_.wait(lock, stop, [&] { return review_->state != Review::State::waiting; });
      if (review_->state != Review::State::go_on) return std::nullopt;
      return std::move(review_->texts);
    }

   private:
    friend class ReviewDesk;
    Handle(ReviewDesk& desk, std::shared_ptr<Review> review) : desk_(desk), review_(std::move(review)) {}

    ReviewDesk& desk_;
    std::shared_ptr<Review> review_;
  };

  enum class Answer { taken, unknown, wrong_count };

  ReviewDesk() = default;
  ReviewDesk(const ReviewDesk&) = delete;
  ReviewDesk& operator=(const ReviewDesk&) = delete;

  [[nodiscard]] Handle open(std::string video_path, std::vector<ReviewCue> cues) {
    auto review = std::make_shared<Review>();
    review->video_path = std::move(video_path);
    review->cues = std::move(cues);
    std::lock_guard lock(mutex_);
    review->id = "review-" + std::to_string(++opened_);
    reviews_.push_back(review);
    return Handle(*this, std::move(review));
  }

  // A review still waiting for its answer.
  [[nodiscard]] std::optional<Shown> find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto review = find_locked(id);
    if (!review || review->state != Review::State::waiting) return std::nullopt;
    return Shown{review->id, review->video_path, review->cues};
  }

  // `texts` must hold one text per cue.
  Answer go_on(const std::string& id, std::vector<std::string> texts) {
    {
      std::lock_guard lock(mutex_);
      const auto review = find_locked(id);
      if (!review || review->state != Review::State::waiting) return Answer::unknown;
      if (texts.size() != review->cues.size()) return Answer::wrong_count;
      review->texts = std::move(texts);
      review->state = Review::State::go_on;
    }
    answered_.notify_all();
    return Answer::taken;
  }

  // False when no such review is waiting.
  bool give_up(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      const auto review = find_locked(id);
      if (!review || review->state != Review::State::waiting) return false;
      review->state = Review::State::given_up;
    }
    answered_.notify_all();
    return true;
  }

 private:
  [[nodiscard]] std::shared_ptr<Review> find_locked(const std::string& id) const {
    for (const auto& review : reviews_) {
      if (review->id == id) return review;
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any answered_;
  std::list<std::shared_ptr<Review>> reviews_;
  std::size_t opened_ = 0;
};

}  // namespace voxadeo
