import os

from hypothesis import HealthCheck, settings

# Under the sanitizer build every call is several times slower: fewer examples, no deadline.
settings.register_profile("default", deadline=None, max_examples=150,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("sanitized", deadline=None, max_examples=40,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("sanitized" if os.environ.get("TOVANEL_SANITIZED") else "default")
