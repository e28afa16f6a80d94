"""How soon things happen: the cases of the everyday suites that bound the seconds something
takes, run with those bounds. Beside other work a bound on seconds proves nothing, so the everyday
run checks what happened and waits for it as long as WAIT; here, where CTest runs this suite on
its own, each case also checks that it came within its bound."""

import unittest

import test_forwarding as forwarding
import test_forwarding_bodies as bodies
import test_real_clients as real_clients
import test_slots_crowded as crowded
import test_startup as startup

# The classes whose cases bound the seconds; each runs here under its own name, timed.
TIMED_CASES = (forwarding.LinesInHandTest, forwarding.LoneLineFeedTest, bodies.HalfWayTest,
               real_clients.KeepAliveTest, real_clients.KeepAliveClientsTest,
               crowded.PromptSlotsTest, startup.LowPortTest, startup.StopTest)
for case in TIMED_CASES:
    globals()[case.__name__] = type(case.__name__, (case,), {"TIMED": True})
del case  # the loader would take it for one more class, untimed


if __name__ == "__main__":
    unittest.main()
