"""Load: 10,000 requests by ab at a concurrency of 4 against 4 workers, nothing lost."""

import unittest

import real_origin


class AbLoadTest(real_origin.AbLoadCase):
    WORKERS = 4


if __name__ == "__main__":
    unittest.main()
