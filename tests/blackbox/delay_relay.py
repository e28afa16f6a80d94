"""A TCP relay that holds every byte for a fixed time each way, to put an origin as far away as a
distant server on a kernel without netem. Run inside the origin host's namespace:
    python3 delay_relay.py DELAY_MS TARGET_HOST TARGET_PORT LISTEN_HOST:PORT...
It prints "ready" once every listener is bound. The bytes and the end of each stream keep their
order; a reset from either side ends both at once."""

import asyncio
import sys
import time

CHUNK = 65536


async def pump(reader, writer, delay):
    """Hands on what reader gives, each chunk delay seconds after it arrived, then the end of the
    stream as late."""
    queue = asyncio.Queue()

    async def later():
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                writer.write_eof()
                return
            writer.write(data)
            await writer.drain()
    sender = asyncio.ensure_future(later())
    try:
        while True:
            data = await reader.read(CHUNK)
            queue.put_nowait((time.monotonic() + delay, data))
            if not data:
                break
        await sender
    except (OSError, asyncio.CancelledError):
        sender.cancel()
        raise


async def relay(client_reader, client_writer, target, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection(*target)
    except OSError:
        client_writer.close()
        return
    ways = [asyncio.ensure_future(pump(client_reader, server_writer, delay)),
            asyncio.ensure_future(pump(server_reader, client_writer, delay))]
    try:
        await asyncio.gather(*ways)
    except OSError:
        for way in ways:
            way.cancel()
    finally:
        client_writer.close()
        server_writer.close()


async def main(delay_ms, host, port, listens):
    target = (host, int(port))
    delay = int(delay_ms) / 1000.0

    async def serve(reader, writer):
        await relay(reader, writer, target, delay)
    for listen in listens:
        address, _, listen_port = listen.rpartition(":")
        await asyncio.start_server(serve, address, int(listen_port), backlog=4096)
    print("ready", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]))
