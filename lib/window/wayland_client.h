// The few calls of the Wayland client library the window makes itself.
//
// The library comes with Qt's Wayland plugin and is looked up there: linked
// into the program, it would be loaded on X11 too, at every start.
#pragma once

#include <wayland-client-core.h>

struct WaylandClient {
    decltype(&wl_proxy_marshal_flags) marshalFlags;
    decltype(&wl_proxy_get_version) version;
    decltype(&wl_proxy_create_wrapper) createWrapper;
    decltype(&wl_proxy_wrapper_destroy) destroyWrapper;
    decltype(&wl_proxy_set_queue) setQueue;
    decltype(&wl_proxy_add_listener) addListener;
    decltype(&wl_proxy_destroy) destroy;
    decltype(&wl_display_create_queue) createQueue;
    decltype(&wl_event_queue_destroy) destroyQueue;
    decltype(&wl_display_roundtrip_queue) roundtripQueue;
    const wl_interface *registryInterface;
};

// The library's calls, all of them; null where the library is not loaded
// (any platform but Wayland) or lacks one.
const WaylandClient *waylandClient();

// Whether the compositor behind `display` offers the global `interface`.
// Asked on an event queue of its own, so the toolkit's own dispatch of the
// connection is left alone; one round trip. False on any failure.
bool compositorOffers(wl_display *display, const char *interface);
