// Elsewhere than Windows there is no registry: every key fails to open, which callers treat
// like an unreadable registry.
#include "platform/registry.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tolvane::platform {

namespace {

class NoRegistry final : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> openKey(std::string_view path, KeyAccess) const override {
    return base::Error::wrap(fmt::format("open registry key {}: ", base::quote(path)),
                             base::Error::make("there is no registry on this computer"));
  }
};

}  // namespace

std::shared_ptr<const Registry> systemLocalMachine() { return std::make_shared<NoRegistry>(); }

}  // namespace tolvane::platform
