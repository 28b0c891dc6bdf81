# An aiortc peer driven over stdin/stdout, one JSON object per line, speaking the commands and
# events of ndc_peer.js that the aiortc tests use.
# Commands: init (role, channels, maxMessageSize), remote, candidate (candidate null: the remote
# side gathered all), send, exit.
# Events: ready, description, state, open, closed, message (kind, size + sha-256), sent, failure.
import asyncio
import hashlib
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def emit(o):
    sys.stdout.write(json.dumps(o) + "\n")
    sys.stdout.flush()


def pattern(size, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(size))


def text_of(size, seed):
    return chr(97 + seed % 26) * size


class Peer:
    def __init__(self):
        self.pc = None
        self.channels = {}
        self.pending = []
        self.max_message = None

    def describe(self):
        sdp = self.pc.localDescription.sdp
        # aiortc announces 65536 but reassembles any size; the test may raise what it announces.
        if self.max_message is not None:
            sdp = sdp.replace("a=max-message-size:65536", "a=max-message-size:%d" % self.max_message)
        emit({"type": "description", "sdp": sdp, "descType": self.pc.localDescription.type})

    def wire(self, ident):
        dc = self.pc.createDataChannel("ch%d" % ident, negotiated=True, id=ident)
        self.channels[ident] = dc
        dc.on("open", lambda: emit({"type": "open", "id": ident}))
        dc.on("close", lambda: emit({"type": "closed", "id": ident}))

        @dc.on("message")
        def on_message(msg):
            text = isinstance(msg, str)
            data = msg.encode("utf8") if text else msg
            emit({"type": "message", "id": ident, "kind": "text" if text else "binary",
                  "size": len(data), "hash": hashlib.sha256(data).hexdigest()})

    async def init(self, c):
        self.max_message = c.get("maxMessageSize")
        self.pc = RTCPeerConnection()

        @self.pc.on("connectionstatechange")
        def on_state():
            emit({"type": "state", "state": self.pc.connectionState})

        if c["role"] == "offer":
            for ident in c.get("channels", []):
                self.wire(ident)
            # aiortc gathers every candidate here and puts them in the description.
            await self.pc.setLocalDescription(await self.pc.createOffer())
            self.describe()
        else:
            self.pending = list(c.get("channels", []))

    async def remote(self, c):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=c["sdp"], type=c["descType"]))
        if c["descType"] == "offer":
            for ident in self.pending:
                self.wire(ident)
            self.pending = []
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            self.describe()

    async def candidate(self, c):
        transport = self.pc.sctp.transport.transport
        if c["candidate"] is None:
            await transport.addRemoteCandidate(None)
            return
        text = c["candidate"]
        if text.startswith("candidate:"):
            text = text[len("candidate:"):]
        # One section, one ICE transport: the candidate goes straight to it, whatever its mid.
        await transport.addRemoteCandidate(candidate_from_sdp(text))

    async def send(self, c):
        size, seed = c["size"], c["seed"]
        dc = self.channels[c["id"]]
        dc.send(text_of(size, seed) if c["kind"] == "text" else pattern(size, seed))
        emit({"type": "sent", "id": c["id"]})

    async def exit(self, c):
        if self.pc:
            await self.pc.close()
        sys.exit(0)


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    peer = Peer()
    emit({"type": "ready"})
    while True:
        line = await reader.readline()
        if not line:
            break
        if not line.strip():
            continue
        try:
            c = json.loads(line)
            await getattr(peer, c["cmd"])(c)
        except SystemExit:
            raise
        except Exception as e:  # reported, so that the test fails with the reason
            emit({"type": "failure", "error": repr(e)})
    if peer.pc:
        await peer.pc.close()


asyncio.run(main())
