// Waiting in end-to-end tests for what a host does on its own time: conditions that come
// true eventually, and drive folders that become mount points.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

// Whether a file system is mounted on the folder. Read from the mount table, so that a
// file-system driver that hangs cannot hang the question.
inline bool IsMountPoint(const std::string& dir) {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device;
    std::string target;
    fields >> device >> target;
    if (target == dir) return true;
  }
  return false;
}

// Polls the condition until it holds, at most `seconds`.
inline bool Eventually(const std::function<bool()>& condition, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
