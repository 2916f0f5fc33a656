#include "platform/tls/reloading_context.h"

namespace tolvaren::platform::tls {

Result<std::unique_ptr<ReloadingContext>> ReloadingContext::Create(
    std::vector<std::string> files, Build build, ErrorHook on_error,
    std::chrono::steady_clock::duration min_interval) {
  std::unique_ptr<ReloadingContext> r(new ReloadingContext(
      std::move(files), std::move(build), std::move(on_error), min_interval));
  // Stamps first: a file changed while it is being read is read again.
  r->stamps_ = r->Stamps();
  auto context = r->build_();
  if (!context) return context.error();
  r->current_ = std::move(*context);
  r->next_check_ = (std::chrono::steady_clock::now() + min_interval)
                       .time_since_epoch()
                       .count();
  return r;
}

ReloadingContext::ReloadingContext(
    std::vector<std::string> files, Build build, ErrorHook on_error,
    std::chrono::steady_clock::duration min_interval)
    : files_(std::move(files)),
      build_(std::move(build)),
      min_interval_(min_interval),
      on_error_(std::move(on_error)) {}

std::vector<FileStamp> ReloadingContext::Stamps() const {
  std::vector<const std::string*> paths;
  for (const std::string& file : files_) paths.push_back(&file);
  return StampFiles(paths);
}

bool ReloadingContext::Check() {
  std::vector<FileStamp> now = Stamps();
  if (now == stamps_) return false;
  // Kept even when the build fails: a bad file is reported once, and tried
  // again when it changes next (as when the key follows its certificate).
  stamps_ = std::move(now);
  auto context = build_();
  if (!context) {
    if (on_error_) on_error_(context.error());
    return false;
  }
  std::lock_guard lock(mu_);
  current_ = std::move(*context);
  return true;
}

bool ReloadingContext::CheckNow() {
  std::lock_guard lock(check_mu_);
  return Check();
}

void ReloadingContext::OnError(ErrorHook on_error) {
  std::lock_guard lock(check_mu_);
  on_error_ = std::move(on_error);
}

ReloadingContext::Context ReloadingContext::Current() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now >= next_check_.load(std::memory_order_relaxed)) {
    std::unique_lock lock(check_mu_, std::try_to_lock);
    if (lock.owns_lock()) {
      next_check_.store(now + min_interval_.count(), std::memory_order_relaxed);
      Check();
    }
  }
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace tolvaren::platform::tls
