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
read_user_data() reads a recording's user data back as it was inserted.
"""

from .client import DEFAULT_ADDRESS, Client, connect
from .errors import VorqiError
from .status import ConsumerStatus, Loss, Status, StreamStatus, Verdict
from .userdata import UserData, read_user_data

__all__ = [
    "DEFAULT_ADDRESS",
    "Client",
    "ConsumerStatus",
    "Loss",
    "Status",
    "StreamStatus",
    "UserData",
    "Verdict",
    "VorqiError",
    "connect",
    "read_user_data",
]
