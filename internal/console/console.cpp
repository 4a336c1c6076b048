// The console object: its model, the redraw queue and the draw task. The
// design is described in console.hpp.
#include "internal/console/console.hpp"

#include <algorithm>
#include <utility>
#include "internal/core/mutex.hpp"

namespace veskarine::console {

// The constructor is private, so std::make_unique could not call it; this function is a friend and
// uses new directly.
std::unique_ptr<Console> New(const core::HostPaths& paths) {
  return std::unique_ptr<Console>(new Console(paths));
}

Console::Console(const core::HostPaths& paths) : paths_(paths), drawTask_([this] { drawLoop(); }) {}

Console::~Console() {
  {
    core::MutexLock lock(redrawMu_);
    stop_ = true;
  }
  tickCv_.notifyOne();
  if (ticker_.joinable()) ticker_.join();
  redrawCv_.notifyOne();
  drawTask_.join();
}

void Console::Update(const std::function<void(State&)>& change) {
  {
    core::MutexLock lock(mu_);
    change(state_);
    ++changes_;
  }
  requestRedraw();
}

void Console::Start() {
  ticker_ = std::thread([this] { tickLoop(); });
}

void Console::tickLoop() {
  core::MutexLock lock(redrawMu_);
  while (!stop_) {
    lock.unlock();
    requestRedraw();
    lock.lock();
    tickCv_.waitFor(lock, std::chrono::seconds(5), [this]() VK_REQUIRES(redrawMu_) { return stop_; });
  }
}

void Console::ShowBootProgress(BootProgress boot) {
  {
    core::MutexLock lock(mu_);
    boot_ = std::move(boot);
    ++changes_;
  }
  requestRedraw();
}

void Console::requestRedraw() {
  {
    core::MutexLock lock(redrawMu_);
    if (redraw_) return;
    redraw_ = true;
  }
  redrawCv_.notifyOne();
}

bool Console::WaitDrawn(std::chrono::milliseconds timeout) const {
  std::uint64_t target = 0;
  {
    core::MutexLock lock(mu_);
    target = changes_;
  }
  core::MutexLock lock(drawnMu_);
  return drawnCv_.waitFor(lock, timeout, [&]() VK_REQUIRES(drawnMu_) { return drawnChanges_ >= target; });
}

std::uint64_t Console::DrawCount() const {
  core::MutexLock lock(drawnMu_);
  return drawCount_;
}

void Console::drawLoop() {
  for (;;) {
    {
      core::MutexLock lock(redrawMu_);
      redrawCv_.wait(lock, [&]() VK_REQUIRES(redrawMu_) { return redraw_ || stop_; });
      if (stop_) return;
      redraw_ = false;
    }
    draw();
  }
}

void Console::draw() {
  std::uint64_t seen = 0;
  try {
    State state;
    std::vector<std::string> activity;
    std::optional<BootProgress> boot;
    {
      core::MutexLock lock(mu_);
      state = state_;
      activity = activity_;
      boot = boot_;
      seen = changes_;
    }
    Outputs out = consoleOutputs(paths_);
    hasTerminal_.store(!out.empty());
    if (!out.empty()) {
      if (boot) {
        drawBootProgress(out, *boot);
      } else {
        drawDashboard(out, activity, state);
      }
    }
  } catch (...) {
    // Out of memory while copying or rendering: this screen is lost, the
    // next request draws again. Nothing reaches the callers.
  }
  {
    core::MutexLock lock(drawnMu_);
    ++drawCount_;
    drawnChanges_ = std::max(drawnChanges_, seen);
  }
  drawnCv_.notifyAll();
}

}  // namespace veskarine::console
