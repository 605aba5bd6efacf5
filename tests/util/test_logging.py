import logging
import uuid

from quillane.util.logging import warn_once


def test_a_message_is_logged_once_per_process(caplog):
    message = f"message {uuid.uuid4()}"
    with caplog.at_level(logging.WARNING):
        warn_once(logging.getLogger("quillane.test.a"), message)
        warn_once(logging.getLogger("quillane.test.b"), message)
        warn_once(logging.getLogger("quillane.test.a"), message + " other")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("quillane.test.a", logging.WARNING, message),
        ("quillane.test.a", logging.WARNING, message + " other"),
    ]
