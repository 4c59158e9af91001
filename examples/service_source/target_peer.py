"""A stand-in for the radar target simulator: a QLRPC target on 127.0.0.1 that "serviceSourceSim"
connects to (its `SimPort`). It is no simulator of a radar: it loads flows by name, keeps the
parameter sets it is sent and answers a run with a few synthetic frames, enough to drive a flow.

Messages both ways: a 24-bit little-endian body length L, a type byte, a 32-bit call id, L body
bytes. A request (type 0) carries a method id and its payload; the target answers with data
messages (type 1) and ends the call with a status (type 2, one byte). Everything here is written
with struct, the frames too (signal_frame, laid out by hand from the schema's tables), so that
nothing is shared with the C++ encoder and the folder runs wherever it is copied. Every message the
host sends is checked field by field against what this peer expects; what disagrees lands in
`problems`.

    peer = TargetPeer(flows=["demo"], frames=3)
    port = peer.start()          # a thread runs the asyncio loop
    ...                          # a flow with SimPort = port
    peer.stop()

A flow runs holding the interpreter lock, so a flow and its peer live in two processes:
`python3 target_peer.py '{"frames": 3}'` prints "PORT <port>", serves until its standard input
ends, then prints "RECORD <json>" with what it received (`TargetPeer.Record`).
"""
import asyncio
import json
import struct
import sys
import threading

LOAD_FLOW, SET_PARAMETERS, RUN = 0x48E24E84, 0x13D484DE, 0x2F6775DF
REQUEST, DATA, STATUS, CANCEL, SIM_LOG = 0, 1, 2, 3, 7
OK, INVALID_ARGUMENT, INTERNAL, INVALID_FLOW_REF = 0, 3, 13, 17


def fnv1a32(text):
    value = 0x811C9DC5
    for byte in text.encode():
        value = ((value ^ byte) * 0x01000193) & 0xFFFFFFFF
    return value


class _Flatbuffer:
    """A flatbuffer written front to back, parents first and children patched in, without a size
    prefix: aligned from its root offset on, as a flatbuffers builder's Finish() leaves it."""

    def __init__(self):
        self.b = bytearray(4)  # the root offset

    def pad_to(self, position):
        self.b.extend(b"\0" * (position - len(self.b)))

    def table(self, fields):
        """fields: [(slot, struct code or "off" for an offset patched later, value)]; gives (the
        table's position, {slot: position of its offset field})."""
        slots = max(slot for slot, _, _ in fields) + 1
        vtable_length = 4 + 2 * slots
        layout, at = {}, 4
        for slot, code, _ in fields:
            size = 4 if code == "off" else struct.calcsize("<" + code)
            at = -(-at // size) * size
            layout[slot] = at
            at += size
        table_length = -(-at // 4) * 4
        start = -(-(len(self.b) + vtable_length) // 8) * 8  # 8-aligned, the vtable right before it
        self.pad_to(start - vtable_length)
        vtable = [vtable_length, table_length] + [layout.get(slot, 0) for slot in range(slots)]
        self.b.extend(struct.pack("<%dH" % len(vtable), *vtable))
        self.b.extend(b"\0" * table_length)
        struct.pack_into("<i", self.b, start, vtable_length)
        offsets = {}
        for slot, code, value in fields:
            if code == "off":
                offsets[slot] = start + layout[slot]
            else:
                struct.pack_into("<" + code, self.b, start + layout[slot], value)
        return start, offsets

    def vector(self, code, values):
        size = struct.calcsize("<" + code)
        self.pad_to(-(-len(self.b) // 4) * 4)
        while (len(self.b) + 4) % max(size, 4) != 0:
            self.b.extend(b"\0\0\0\0")
        at = len(self.b)
        self.b.extend(struct.pack("<I%d%s" % (len(values), code), len(values), *values))
        return at

    def offset_vector(self, count):
        self.pad_to(-(-len(self.b) // 4) * 4)
        at = len(self.b)
        self.b.extend(struct.pack("<I", count) + b"\0" * (4 * count))
        return at, [at + 4 + 4 * i for i in range(count)]

    def point(self, field, target):
        struct.pack_into("<I", self.b, field, target - field)

    def finish(self, root):
        self.pad_to(-(-len(self.b) // 8) * 8)
        struct.pack_into("<I", self.b, 0, root)
        return bytes(self.b)


def signal_frame(i, timestamp):
    """Frame body i: sequence number i, the time stamp, signal 0x5AF51478 with one Float array
    0x781AC48B of shape [2, 4] holding 100 i + 0.5 k (k = 0..7)."""
    fb = _Flatbuffer()
    frame, f = fb.table([(0, "I", i), (1, "Q", timestamp), (4, "off", None)])
    signals, signal_slots = fb.offset_vector(1)
    fb.point(f[4], signals)
    signal, s = fb.table([(0, "I", 0x5AF51478), (1, "off", None)])
    fb.point(signal_slots[0], signal)
    arrays, array_slots = fb.offset_vector(1)
    fb.point(s[1], arrays)
    keyed, k = fb.table([(0, "I", 0x781AC48B), (1, "off", None)])
    fb.point(array_slots[0], keyed)
    # VariantArray: type (slot 0, Float = 3), shape (slot 1), data_float (slot 5)
    values, v = fb.table([(0, "H", 3), (1, "off", None), (5, "off", None)])
    fb.point(k[1], values)
    fb.point(v[1], fb.vector("H", [2, 4]))
    fb.point(v[5], fb.vector("f", [100 * i + 0.5 * n for n in range(8)]))
    return fb.finish(frame)


def read_frame_file(path):
    """The frame bodies of a file of records, each a u32 little-endian length and that many bytes."""
    with open(path, "rb") as stream:
        data = stream.read()
    bodies, at = [], 0
    while at < len(data):
        length = struct.unpack_from("<I", data, at)[0]
        if at + 4 + length > len(data):
            raise ValueError("%s: a frame of %d bytes runs past the end" % (path, length))
        bodies.append(data[at + 4:at + 4 + length])
        at += 4 + length
    return bodies


def message(kind, call_id, body=b""):
    length = len(body)
    return struct.pack("<I", length)[:3] + struct.pack("<BI", kind, call_id) + body


def table_fields(buffer, at):
    """The fields of the flatbuffer table at `at`: {slot: offset of its value} (checked bounds)."""
    if at + 4 > len(buffer):
        raise ValueError("table at %d beyond %d bytes" % (at, len(buffer)))
    vtable = at - struct.unpack_from("<i", buffer, at)[0]
    if vtable < 0 or vtable + 4 > len(buffer):
        raise ValueError("vtable outside the buffer")
    vt_len, table_len = struct.unpack_from("<HH", buffer, vtable)
    if vt_len < 4 or vt_len % 2 or vtable + vt_len > len(buffer) or at + table_len > len(buffer):
        raise ValueError("vtable or table lengths outside the buffer")
    fields = {}
    for slot in range((vt_len - 4) // 2):
        offset = struct.unpack_from("<H", buffer, vtable + 4 + 2 * slot)[0]
        if offset:
            if offset + 4 > table_len:
                raise ValueError("field %d outside its table" % slot)
            fields[slot] = at + offset
    return fields


def root_fields(buffer):
    if len(buffer) < 4:
        raise ValueError("%d bytes hold no root offset" % len(buffer))
    return table_fields(buffer, struct.unpack_from("<I", buffer, 0)[0])


def parameter_set_sections(size_prefixed):
    """{section name: {parameter name: raw VariantArray position}} of a size-prefixed ParameterSet,
    plus its semantic; read by hand (ParameterSet: array 0, semantic 1; ParameterSection: name 0,
    parameters 1; Parameter: name 0, values 1)."""
    size = struct.unpack_from("<I", size_prefixed, 0)[0]
    if size + 4 != len(size_prefixed):
        raise ValueError("size prefix %d for %d bytes" % (size, len(size_prefixed)))
    buffer = size_prefixed[4:]

    def vector(field):
        at = field + struct.unpack_from("<I", buffer, field)[0]
        count = struct.unpack_from("<I", buffer, at)[0]
        if at + 4 + 4 * count > len(buffer):
            raise ValueError("vector beyond the buffer")
        return [at + 4 + 4 * i + struct.unpack_from("<I", buffer, at + 4 + 4 * i)[0] for i in range(count)]

    root = root_fields(buffer)
    semantic = struct.unpack_from("<I", buffer, root[1])[0] if 1 in root else 0
    sections = []
    for section_at in vector(root[0]) if 0 in root else []:
        section = table_fields(buffer, section_at)
        name = struct.unpack_from("<I", buffer, section[0])[0] if 0 in section else 0
        names = []
        for parameter_at in vector(section[1]) if 1 in section else []:
            parameter = table_fields(buffer, parameter_at)
            names.append(struct.unpack_from("<I", buffer, parameter[0])[0] if 0 in parameter else 0)
        sections.append((name, names))
    return semantic, sections


class TargetPeer:
    """The target. `flows`: the names it can load; `frames`: data messages a run sends (sequence
    numbers first_sequence, +1, ...; time stamps `stamp` ms apart from `first_stamp`), then
    `run_status`; `set_status`: the status every parameter set gets; `bad_frame`: the 1-based frame
    whose body is no flatbuffer; `log_line`: a simulator log message sent before the first reply;
    `frame_file`: a file of frames that a run sends instead (each a u32 length and a SignalFrame
    body), for frames from a writer of the caller's choosing; `close_after`: a run sends that many
    frames and the peer then closes the connection, with no status (a peer that goes away)."""

    def __init__(self, flows=("demo",), frames=3, run_status=OK, set_status=OK, bad_frame=0, first_sequence=41,
                 first_stamp=1_000_000, stamp=100, log_line=None, frame_file=None, close_after=None):
        self.flows = {fnv1a32(name): name for name in flows}
        self.given = read_frame_file(frame_file) if frame_file else None
        if self.given is not None:
            frames = len(self.given)
        self.frames, self.run_status, self.set_status, self.bad_frame = frames, run_status, set_status, bad_frame
        self.first_sequence, self.first_stamp, self.stamp, self.log_line = first_sequence, first_stamp, stamp, log_line
        self.close_after = close_after
        self.loads, self.sets, self.runs, self.cancels, self.problems = [], [], 0, 0, []
        self.sent_frames = []
        self.connections = 0
        self._loop = None
        self._thread = None
        self._ready = threading.Event()
        self._server = None
        self._last_call = None

    # --- life ---
    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(60):
            raise RuntimeError("the target peer did not start")
        return self.port

    def stop(self):
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(60)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _run(self):
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)
        self._server = self._loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = self._server.sockets[0].getsockname()[1]
        self._ready.set()
        self._loop.run_forever()
        self._server.close()
        # Connections still open end here, while the loop can still close them.
        tasks = asyncio.all_tasks(self._loop)
        for task in tasks:
            task.cancel()
        self._loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
        self._loop.close()

    # --- the conversation ---
    def frame_bytes(self, number):
        """Frame `number` (1-based) of a run as sent: the body without a size prefix, finished as a
        flatbuffers builder's Finish() leaves it (aligned from its first byte)."""
        sequence = self.first_sequence + number - 1
        if self.given is not None:
            body = self.given[number - 1]
        else:
            body = signal_frame(sequence, timestamp=self.first_stamp + self.stamp * (number - 1))
        if number == self.bad_frame:
            body = b"\xf0\xff\xff\xff" + body[4:]  # a root offset far outside
        return body

    async def _serve(self, reader, writer):
        self.connections += 1
        if self.log_line is not None:
            writer.write(message(SIM_LOG, 3, self.log_line.encode()))
        try:
            while True:
                prefix = await reader.readexactly(8)
                length = struct.unpack("<I", prefix[:3] + b"\0")[0]
                kind, call_id = struct.unpack_from("<BI", prefix, 3)
                body = await reader.readexactly(length)
                for reply in self._answer(kind, call_id, body):
                    if reply is None:  # the peer goes away here
                        await writer.drain()
                        return
                    writer.write(reply)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def _problem(self, text):
        self.problems.append(text)

    def _answer(self, kind, call_id, body):
        if kind == CANCEL:
            self.cancels += 1
            return []
        if kind != REQUEST:
            self._problem("message type %d from the host" % kind)
            return []
        if self._last_call is not None and call_id <= self._last_call:
            self._problem("call id %d after %d" % (call_id, self._last_call))
        self._last_call = call_id
        if len(body) < 4:
            self._problem("a request of %d bytes has no method" % len(body))
            return [message(STATUS, call_id, bytes([INVALID_ARGUMENT]))]
        method = struct.unpack_from("<I", body)[0]
        payload = body[4:]
        if method == LOAD_FLOW:
            try:
                fields = root_fields(payload)
                ref = struct.unpack_from("<I", payload, fields[0])[0] if 0 in fields else 0
                if set(fields) - {0}:
                    self._problem("load request with fields %s" % sorted(fields))
            except (ValueError, struct.error) as error:
                self._problem("load request: %s" % error)
                return [message(STATUS, call_id, bytes([INVALID_ARGUMENT]))]
            self.loads.append(ref)
            return [message(STATUS, call_id, bytes([OK if ref in self.flows else INVALID_FLOW_REF]))]
        if method == SET_PARAMETERS:
            self.sets.append(bytes(payload))
            if len(payload) < 4 or struct.unpack_from("<I", payload)[0] + 4 != len(payload):
                self._problem("a parameter set whose size prefix disagrees with its %d bytes" % len(payload))
            return [message(STATUS, call_id, bytes([self.set_status]))]
        if method == RUN:
            self.runs += 1
            try:
                if root_fields(payload):
                    self._problem("run request with fields")
            except (ValueError, struct.error) as error:
                self._problem("run request: %s" % error)
            replies = []
            frames = self.frames if self.close_after is None else min(self.frames, self.close_after)
            for number in range(1, frames + 1):
                frame = self.frame_bytes(number)
                self.sent_frames.append(frame)
                replies.append(message(DATA, call_id, frame))
            replies.append(message(STATUS, call_id, bytes([self.run_status])) if self.close_after is None else None)
            return replies
        self._problem("unknown method 0x%08x" % method)
        return [message(STATUS, call_id, bytes([12]))]


    def record(self):
        """What the peer received and sent, as plain data."""
        return {"loads": self.loads, "sets": [s.hex() for s in self.sets], "runs": self.runs, "cancels": self.cancels,
                "problems": self.problems, "connections": self.connections,
                "sent": [{"sequence": self.first_sequence + i, "bytes": len(frame)}
                         for i, frame in enumerate(self.sent_frames)]}


def main():
    options = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    with TargetPeer(**options) as peer:
        print("PORT %d" % peer.port, flush=True)
        sys.stdin.read()
    print("RECORD " + json.dumps(peer.record()), flush=True)


if __name__ == "__main__":
    main()
