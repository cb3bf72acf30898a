// Waiting in end-to-end tests for what a host does on its own time: conditions that come
// true eventually, and drive folders that become mount points.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Whether the folder is the root of a mount (its device differs from its parent's).
inline bool IsMountPoint(const std::string& dir) {
  struct stat self {};
  struct stat up {};
  return stat(dir.c_str(), &self) == 0 && stat((dir + "/..").c_str(), &up) == 0 && self.st_dev != up.st_dev;
}

// Polls the condition until it holds, at most `seconds`.
inline bool Eventually(const std::function<bool()>& condition, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}
