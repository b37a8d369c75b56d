"""How long the program's GUI thread takes to answer: a _NET_WM_PING client
message to its window is answered (to the root window) only when the GUI
thread reads its X events. Qt sends the answer to the root with
SubstructureRedirect in the mask, so only a client that holds that mask on
the root (a window manager) receives it: with none there, the pinger takes
it, and carries out the map and configure requests that then come to it."""
import time


class Pinger:
    def __init__(self, session, window):
        from Xlib import X
        self.x = session.x()
        self.root = self.x.screen().root
        self.root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
        self.window = self.x.create_resource_object("window", window.id)
        self.protocols = self.x.intern_atom("WM_PROTOCOLS")
        self.ping = self.x.intern_atom("_NET_WM_PING")
        self.stamp = 0

    def close(self):
        self.x.close()

    def answer_time(self, timeout):
        """Seconds until the program answers one ping."""
        from Xlib import X
        from Xlib.protocol import event
        self.stamp += 1
        started = time.monotonic()
        self.window.send_event(
            event.ClientMessage(window=self.window, client_type=self.protocols,
                                data=(32, [self.ping, self.stamp, self.window.id, 0, 0])),
            event_mask=0)
        self.x.flush()
        while time.monotonic() - started < timeout:
            while self.x.pending_events():
                e = self.x.next_event()
                if (e.type == X.ClientMessage and e.client_type == self.protocols
                        and list(e.data[1][:2]) == [self.ping, self.stamp]):
                    return time.monotonic() - started
            time.sleep(0.002)
        raise AssertionError(f"the program did not answer a ping within {timeout:.0f} s")

    def longest_wait(self, until, timeout):
        """Pings one after the other until `until()` holds; the longest
        answer time, and how many were answered."""
        answers = [self.answer_time(timeout)]
        while not until():
            answers.append(self.answer_time(timeout))
        return max(answers), len(answers)
