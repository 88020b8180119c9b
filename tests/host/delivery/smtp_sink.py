#!/usr/bin/env python3
"""An SMTP sink for the delivery tests: prints one JSON line per mail it takes (envelope,
subject, text and each attachment in hex), then answers 250. Usage: smtp_sink.py PORT [DELAY]"""
import asyncio
import email
import email.policy
import json
import signal
import sys
import time

from aiosmtpd.controller import Controller


class Handler:
    def __init__(self, delay):
        self.delay = delay

    async def handle_DATA(self, server, session, envelope):
        received = time.time()
        if self.delay:
            await asyncio.sleep(self.delay)
        mail = email.message_from_bytes(envelope.content, policy=email.policy.default)
        body = ""
        attachments = []
        for part in mail.walk():
            if part.is_multipart():
                continue
            if part.get_content_type() == "text/plain" and not part.get_filename():
                body = part.get_content()
            else:
                attachments.append({"name": part.get_filename() or "",
                                    "type": part.get_content_type(),
                                    "hex": part.get_payload(decode=True).hex()})
        print(json.dumps({"time": received, "from": envelope.mail_from,
                          "to": envelope.rcpt_tos, "subject": str(mail["subject"]),
                          "messageId": str(mail["message-id"]), "body": body,
                          "attachments": attachments}), flush=True)
        return "250 OK"


def main():
    port = int(sys.argv[1])
    delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
    controller = Controller(Handler(delay), hostname="127.0.0.1", port=port)
    controller.start()
    print("ready", flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    controller.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
