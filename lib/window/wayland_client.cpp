/*
 * Finds the Wayland client functions at run time in the library already loaded into the process,
 * and uses them to ask the compositor which globals it has. The function table is filled once, on
 * first use, and shared by later calls. Each question builds a private event queue and a registry
 * on it, waits one round trip while the listener compares names, then takes both down again.
 */
#include "window/wayland_client.h"

#include <dlfcn.h>
#include <wayland-client-protocol.h>

#include <cstdint>
#include <cstring>

namespace {

// Call is deduced from the field passed in, so the cast gives each symbol its declared type, be it
// a function or the registry's interface data.
template <typename Call>
bool lookUp(void *library, const char *name, Call &call) {
    call = reinterpret_cast<Call>(dlsym(library, name));
    return call != nullptr;
}

struct GlobalSearch {
    const char *interface;
    bool found;
};

void onGlobal(void *data, wl_registry *, std::uint32_t, const char *interface, std::uint32_t) {
    auto *search = static_cast<GlobalSearch *>(data);
    if (std::strcmp(interface, search->interface) == 0) search->found = true;
}

// libwayland aborts on an event whose listener entry is null, so removals need a handler even
// though the search ignores them.
void onGlobalRemoved(void *, wl_registry *, std::uint32_t) {}

const wl_registry_listener registryListener = {onGlobal, onGlobalRemoved};

}  // namespace

const WaylandClient *waylandClient() {
    static const WaylandClient *const calls = []() -> const WaylandClient * {
        // The handle stays: the plugin keeps the library loaded anyway.
        void *library = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_NOLOAD);
        // The null is kept for the rest of the run, so the first call must come after the platform
        // plugin has loaded the library.
        if (!library) return nullptr;
        static WaylandClient found;
        const bool all = lookUp(library, "wl_proxy_marshal_flags", found.marshalFlags) &&
                         lookUp(library, "wl_proxy_get_version", found.version) &&
                         lookUp(library, "wl_proxy_create_wrapper", found.createWrapper) &&
                         lookUp(library, "wl_proxy_wrapper_destroy", found.destroyWrapper) &&
                         lookUp(library, "wl_proxy_set_queue", found.setQueue) &&
                         lookUp(library, "wl_proxy_add_listener", found.addListener) &&
                         lookUp(library, "wl_proxy_destroy", found.destroy) &&
                         lookUp(library, "wl_display_create_queue", found.createQueue) &&
                         lookUp(library, "wl_event_queue_destroy", found.destroyQueue) &&
                         lookUp(library, "wl_display_roundtrip_queue", found.roundtripQueue) &&
                         lookUp(library, "wl_registry_interface", found.registryInterface);
        return all ? &found : nullptr;
    }();
    return calls;
}

bool compositorOffers(wl_display *display, const char *interface) {
    const WaylandClient *wl = waylandClient();
    if (!wl || !display) return false;
    wl_event_queue *queue = wl->createQueue(display);
    if (!queue) return false;
    GlobalSearch search{interface, false};
    // The registry is made through a wrapper on the private queue, so its
    // events never reach the toolkit's queue, not even the first.
    auto *wrapper = static_cast<wl_proxy *>(wl->createWrapper(display));
    if (wrapper) {
        wl->setQueue(wrapper, queue);
        wl_proxy *registry =
            wl->marshalFlags(wrapper, WL_DISPLAY_GET_REGISTRY, wl->registryInterface,
                             wl->version(wrapper), 0, nullptr);
        // The registry took over the wrapper's queue when it was created, so the wrapper is no
        // longer needed.
        wl->destroyWrapper(wrapper);
        if (registry) {
            // The listener's layout is the one the protocol header's own
            // wl_registry_add_listener hands over.
            wl->addListener(registry,
                            reinterpret_cast<void (**)(void)>(
                                const_cast<wl_registry_listener *>(&registryListener)),
                            &search);
            // The compositor answers requests in order, so the globals it announces for the
            // registry arrive before the round trip ends. A failed trip discards even a match
            // already seen.
            if (wl->roundtripQueue(display, queue) < 0) search.found = false;
            // The registry goes before its queue, and before `search`, which its listener points
            // to, leaves the stack.
            wl->destroy(registry);
        }
    }
    wl->destroyQueue(queue);
    return search.found;
}
