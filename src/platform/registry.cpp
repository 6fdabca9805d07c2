#include "platform/registry.h"

#include <mutex>

namespace tolvane::platform {

namespace {

std::mutex replacedMu;
std::shared_ptr<const Registry> replaced;

}  // namespace

std::shared_ptr<const Registry> localMachine() {
  std::lock_guard lock(replacedMu);
  return replaced ? replaced : systemLocalMachine();
}

void setLocalMachine(std::shared_ptr<const Registry> hive) {
  std::lock_guard lock(replacedMu);
  replaced = std::move(hive);
}

}  // namespace tolvane::platform
