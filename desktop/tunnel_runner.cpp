// The product's tunnel runner, kept apart from App so that programs which
// bring their own (tests) do not link the tunnel engine's session.
#include "daemon/supervisor.hpp"
#include "desktop/app.hpp"

namespace quillfen::desktop {

TunnelRunner realTunnelRunner() {
    return [](StopToken stop, daemon::Credentials& creds, daemon::Emitter& emitter, daemon::Config cfg) {
        return daemon::Run(std::move(stop), creds, emitter, std::move(cfg));
    };
}

}  // namespace quillfen::desktop
