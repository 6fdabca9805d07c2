#include "platform/trust.h"

namespace tolvane::platform {

void loadSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace tolvane::platform
