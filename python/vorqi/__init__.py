"""A client of vorqid, the data-acquisition service, for scripts and notebooks.

    import vorqi

    with vorqi.connect("unix:/run/vorqid/vorqid.sock") as daq:
        daq.configure("pipeline.json")
        daq.start(42, seconds=60)
        daq.insert_user_data({"sample": "Si-7", "temperature_K": 77})
        for status in daq.statuses():
            print(status.rates())
        print(daq.wait())

connect() gives a Client; its calls raise VorqiError with the daemon's text when it refuses.
"""

from .client import DEFAULT_ADDRESS, Client, connect
from .errors import VorqiError
from .status import ConsumerStatus, Loss, Status, StreamStatus, Verdict

__all__ = [
    "DEFAULT_ADDRESS",
    "Client",
    "ConsumerStatus",
    "Loss",
    "Status",
    "StreamStatus",
    "Verdict",
    "VorqiError",
    "connect",
]
