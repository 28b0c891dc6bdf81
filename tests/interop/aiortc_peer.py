# An aiortc peer driven over stdin/stdout, one JSON object per line, speaking the commands and
# events of ndc_peer.js that the aiortc tests use.
# Commands: init (role, channels, maxMessageSize, loseEvery, loseRun), remote, candidate
# (candidate null: the remote side gathered all), send, loseOne (skip), held, exit.
# Events: ready, description, state, open, closed, message (kind, size + sha-256), sent, losing, held
# (what aiortc's SCTP holds unassembled), failure.
# AIORTC_PEER_DEBUG=1 logs aiortc's SCTP and ICE to stderr; AIORTC_PEER_STOCK=1 leaves aiortc's
# reassembly as it is (see pop_messages).
import asyncio
import hashlib
import json
import logging
import os
import sys
import time

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
import aiortc.rtcsctptransport as aiortc_sctp
from aiortc.sdp import candidate_from_sdp

DTLS_APPLICATION_DATA = 23


def pop_messages(self):
    """aiortc 1.4.0's InboundStream.pop_messages, with the next message started afresh after
    each one delivered. aiortc goes on from a delivered message only to a chunk with the very next
    TSN: a later message of the stream that is already complete, but whose TSNs follow another
    stream's, stays held until some new chunk of its stream arrives. When a retransmission fills
    a gap near the end of a burst, no new chunk comes, and the stream's last messages are never
    delivered (complete, in aiortc's reassembly; the "held" command shows them). Set
    AIORTC_PEER_STOCK=1 to run aiortc as it is."""
    pos = 0
    start_pos = None
    while pos < len(self.reassembly):
        chunk = self.reassembly[pos]
        if start_pos is None:
            ordered = not (chunk.flags & aiortc_sctp.SCTP_DATA_UNORDERED)
            if not (chunk.flags & aiortc_sctp.SCTP_DATA_FIRST_FRAG):
                if ordered:
                    break
                pos += 1
                continue
            if ordered and aiortc_sctp.uint16_gt(chunk.stream_seq, self.sequence_number):
                break
            expected_tsn = chunk.tsn
            start_pos = pos
        elif chunk.tsn != expected_tsn:
            if ordered:
                break
            start_pos = None
            pos += 1
            continue

        if chunk.flags & aiortc_sctp.SCTP_DATA_LAST_FRAG:
            user_data = b"".join([c.user_data for c in self.reassembly[start_pos : pos + 1]])
            self.reassembly = self.reassembly[:start_pos] + self.reassembly[pos + 1 :]
            if ordered and chunk.stream_seq == self.sequence_number:
                self.sequence_number = aiortc_sctp.uint16_add(self.sequence_number, 1)
            pos = start_pos
            start_pos = None
            yield (chunk.stream_id, chunk.protocol, user_data)
            continue
        pos += 1
        expected_tsn = aiortc_sctp.tsn_plus_one(expected_tsn)


if not os.environ.get("AIORTC_PEER_STOCK"):
    aiortc_sctp.InboundStream.pop_messages = pop_messages


def lose(every, run):
    """Drops runs of datagrams carrying DTLS application data (SCTP), each way, as a receive
    buffer that overflows does: the last run of every so many, while they come in a burst (within
    10 ms of the one before). The handshakes, STUN, and a retransmission after a pause get through."""
    ways = {"in": [0, 0.0], "out": [0, 0.0]}  # datagrams counted, when the last one came

    def lost(way, data):
        if not data or data[0] != DTLS_APPLICATION_DATA:
            return False
        state = ways[way]
        now = time.monotonic()
        burst = now - state[1] < 0.01
        state[0] += 1
        state[1] = now
        return burst and state[0] % every >= every - run

    received = aioice.ice.StunProtocol.datagram_received
    sendto = aioice.ice.Connection.sendto

    def datagram_received(self, data, addr):
        if not lost("in", data):
            received(self, data, addr)

    async def send(self, data, component):
        if not lost("out", data):
            await sendto(self, data, component)

    aioice.ice.StunProtocol.datagram_received = datagram_received
    aioice.ice.Connection.sendto = send


def lose_one(skip):
    """Drops the one incoming datagram of SCTP that comes after the next skip of them."""
    left = [skip]
    received = aioice.ice.StunProtocol.datagram_received

    def datagram_received(self, data, addr):
        if data and data[0] == DTLS_APPLICATION_DATA and left[0] >= 0:
            left[0] -= 1
            if left[0] < 0:
                return
        received(self, data, addr)

    aioice.ice.StunProtocol.datagram_received = datagram_received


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
        if c.get("loseEvery"):
            lose(c["loseEvery"], c.get("loseRun", 1))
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

    async def loseOne(self, c):
        lose_one(c["skip"])
        emit({"type": "losing"})

    async def held(self, c):
        """What aiortc's SCTP holds unassembled per stream: its chunks, and how many of them end
        a message (a complete message held there is one aiortc failed to deliver)."""
        streams = {}
        for ident, stream in self.pc.sctp._inbound_streams.items():
            if stream.reassembly:
                streams[str(ident)] = {
                    "chunks": len(stream.reassembly),
                    "ends": sum(1 for ch in stream.reassembly if ch.flags & aiortc_sctp.SCTP_DATA_LAST_FRAG),
                    "tsns": [stream.reassembly[0].tsn, stream.reassembly[-1].tsn],
                }
        emit({"type": "held", "streams": streams})

    async def exit(self, c):
        if self.pc:
            await self.pc.close()
        sys.exit(0)


async def main():
    if os.environ.get("AIORTC_PEER_DEBUG"):
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr,
                            format="%(relativeCreated)d %(name)s %(message)s")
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
