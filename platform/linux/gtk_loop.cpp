#include "platform/linux/gtk_loop.hpp"

#include <glib.h>

namespace quillfen::platform::gtk {

void postToGtk(std::function<void()> work) {
    using Work = std::function<void()>;
    // Sources of one priority are dispatched in the order they were attached.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<Work*>(p))();
            return G_SOURCE_REMOVE;
        },
        new Work(std::move(work)), [](gpointer p) { delete static_cast<Work*>(p); });
}

}  // namespace quillfen::platform::gtk
