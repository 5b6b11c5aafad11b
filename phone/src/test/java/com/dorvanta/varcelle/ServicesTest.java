package com.dorvanta.varcelle;

import static com.dorvanta.varcelle.Frames.CMD_CLOSE;
import static com.dorvanta.varcelle.Frames.CMD_DATA;
import static com.dorvanta.varcelle.Frames.CMD_OPEN;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

class ServicesTest extends LinkFixture {
    private Thread server;

    /** The link's end is what ends serve(). */
    @AfterEach
    void stopServing() throws InterruptedException {
        link.close();
        if (server != null) server.join(FakeAccessory.WAIT_MS);
    }

    private void serve(final ConnectionHandler handler) {
        server = new Thread(() -> {
            try {
                link.serve(handler);
            } catch (java.io.InterruptedIOException e) {
                // The test is over.
            }
        });
        server.start();
    }

    @Test
    void echoSendsEveryByteBackOnItsOwnConnection() throws Exception {
        serve(new EchoService());
        byte[] a = random(50000);
        byte[] b = random(123);
        pc.send(2, CMD_OPEN);
        pc.send(3, CMD_OPEN);
        for (int pos = 0; pos < a.length; pos += 16384) {
            pc.send(2, CMD_DATA, java.util.Arrays.copyOfRange(a, pos, Math.min(a.length, pos + 16384)));
        }
        pc.send(3, CMD_DATA, b);
        assertArrayEquals(a, pc.awaitDataFor(2, a.length));
        assertArrayEquals(b, pc.awaitDataFor(3, b.length));
        pc.send(2, CMD_CLOSE);
        assertTrue(FakeAccessory.waitUntil(() -> link.connectionCount() == 1));
        assertEquals(0, pc.count(2, CMD_CLOSE));
    }

    /**
     * The app's server for one client: it reads the request (requestLength bytes, or up to the
     * end of its input when negative), then sends the reply and closes.
     */
    private static final class AppServer {
        private final ServerSocket listener = new ServerSocket(0, 8, InetAddress.getByName("127.0.0.1"));
        private final LinkedBlockingQueue<byte[]> requests = new LinkedBlockingQueue<byte[]>();
        private final Thread thread;

        AppServer(final int requestLength, final byte[] reply) throws IOException {
            thread = new Thread(() -> {
                try {
                    Socket s = listener.accept();
                    InputStream in = s.getInputStream();
                    byte[] request = requestLength < 0 ? readToEnd(in) : readExactly(in, requestLength);
                    s.getOutputStream().write(reply);
                    s.close();
                    requests.add(request);
                } catch (Exception e) {
                    requests.add(new byte[] {'!'});
                }
            });
            thread.setDaemon(true);
            thread.start();
        }

        int port() {
            return listener.getLocalPort();
        }

        /** The request the server read, once it has answered and closed; null if it did not. */
        byte[] request() throws InterruptedException {
            return requests.poll(FakeAccessory.WAIT_MS, TimeUnit.MILLISECONDS);
        }

        void close() throws Exception {
            thread.join(FakeAccessory.WAIT_MS);
            listener.close();
        }
    }

    @Test
    void forwardRelaysBothWaysAndTheServersCloseReachesThePcAfterItsData() throws Exception {
        byte[] reply = random(70000);
        AppServer app = new AppServer(4, reply);
        serve(new ForwardService("127.0.0.1", app.port()));
        pc.send(2, CMD_OPEN);
        pc.send(2, CMD_DATA, "ping".getBytes());
        assertArrayEquals("ping".getBytes(), app.request());
        assertTrue(FakeAccessory.waitUntil(() -> pc.count(2, CMD_CLOSE) == 1));
        assertArrayEquals(reply, pc.dataFor(2));
        FakeAccessory.Frame last = pc.frames().get(pc.frames().size() - 1);
        assertEquals(CMD_CLOSE, last.command);
        app.close();
    }

    @Test
    void forwardEndsTheServerConnectionWhenThePcCloses() throws Exception {
        AppServer app = new AppServer(-1, new byte[0]);
        serve(new ForwardService("127.0.0.1", app.port()));
        pc.send(2, CMD_OPEN);
        pc.send(2, CMD_DATA, "request".getBytes());
        pc.send(2, CMD_CLOSE);
        // The server's read of the whole request ends only with the end of its stream.
        assertArrayEquals("request".getBytes(), app.request());
        app.close();
        assertTrue(FakeAccessory.waitUntil(() -> link.connectionCount() == 0));
        assertEquals(0, pc.count(2, CMD_CLOSE));
    }

    @Test
    void forwardToAServerThatIsNotThereClosesTheConnection() throws Exception {
        ServerSocket gone = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"));
        int port = gone.getLocalPort();
        gone.close();
        serve(new ForwardService("127.0.0.1", port));
        pc.send(2, CMD_OPEN);
        assertTrue(FakeAccessory.waitUntil(() -> pc.count(2, CMD_CLOSE) == 1));
        assertEquals(1, pc.frames().size());
    }

    @Test
    void echoInVersion2EndsInOrderAfterThePcEndsItsSending() throws Exception {
        pc.negotiate(link, 65536, 1 << 20);
        serve(new EchoService());
        byte[] a = random(200000);
        pc.send(2, CMD_OPEN);
        for (int pos = 0; pos < a.length; pos += 65536) {
            pc.send(2, CMD_DATA, java.util.Arrays.copyOfRange(a, pos, Math.min(a.length, pos + 65536)));
        }
        pc.send(2, Frames.CMD_SHUT);
        assertTrue(FakeAccessory.waitUntil(() -> pc.count(2, Frames.CMD_SHUT) == 1));
        assertArrayEquals(a, pc.dataFor(2));
        assertEquals(0, pc.count(2, CMD_CLOSE));
        assertTrue(FakeAccessory.waitUntil(() -> link.connectionCount() == 0));
    }

    /** A server that answers only after the end of its input, as many request/response tools do. */
    @Test
    void forwardInVersion2PassesTheClientsHalfCloseAndTheAnswerComesBack() throws Exception {
        pc.negotiate(link, 65536, 1 << 20);
        final byte[] reply = random(150000);
        AppServer app = new AppServer(-1, reply); // it answers after the end of the request
        serve(new ForwardService("127.0.0.1", app.port()));
        pc.send(2, CMD_OPEN);
        pc.send(2, CMD_DATA, "request".getBytes());
        pc.send(2, Frames.CMD_SHUT);
        assertArrayEquals("request".getBytes(), app.request());
        assertTrue(FakeAccessory.waitUntil(() -> pc.count(2, Frames.CMD_SHUT) == 1));
        assertArrayEquals(reply, pc.dataFor(2));
        List<FakeAccessory.Frame> mine = pc.framesFor(2);
        assertEquals(Frames.CMD_SHUT, mine.get(mine.size() - 1).command);
        assertEquals(0, pc.count(2, CMD_CLOSE));
        assertTrue(FakeAccessory.waitUntil(() -> link.connectionCount() == 0));
        app.close();
    }
}
