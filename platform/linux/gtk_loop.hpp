#pragma once
// Hands work to the GTK main loop (the default GLib main context) from any
// thread. Work posted from one thread runs in the order it was posted; work
// posted after the loop has ended never runs.
#include <functional>

namespace quillfen::platform::gtk {

void postToGtk(std::function<void()> work);

}  // namespace quillfen::platform::gtk
