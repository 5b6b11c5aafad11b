package com.dorvanta.varcelle;

import static com.dorvanta.varcelle.Frames.CMD_CLOSE;
import static com.dorvanta.varcelle.Frames.CMD_DATA;
import static com.dorvanta.varcelle.Frames.CMD_OPEN;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.List;
import java.util.Random;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

class ServicesTest {
    private final FakeAccessory pc = new FakeAccessory();
    private final AccessoryLink link = new AccessoryLink(pc.in, pc.out, new LinkOptions().setLog(LinkLog.NONE));
    private Thread server;

    @AfterEach
    void closeLink() throws InterruptedException {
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

    private static byte[] random(int n) {
        byte[] b = new byte[n];
        new Random(n).nextBytes(b);
        return b;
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

    /** A server that records what each client sent and answers with a fixed reply, then closes. */
    private static ServerSocket replyingServer(final byte[] reply, final LinkedBlockingQueue<byte[]> received)
            throws Exception {
        final ServerSocket listener = new ServerSocket(0, 8, InetAddress.getByName("127.0.0.1"));
        Thread t = new Thread(() -> {
            try {
                Socket s = listener.accept();
                InputStream in = s.getInputStream();
                byte[] request = new byte[4];
                int n = 0;
                while (n < 4) n += in.read(request, n, 4 - n);
                OutputStream out = s.getOutputStream();
                out.write(reply);
                s.close();
                received.add(request);
            } catch (Exception e) {
                received.add(new byte[0]);
            }
        });
        t.setDaemon(true);
        t.start();
        return listener;
    }

    @Test
    void forwardRelaysBothWaysAndTheServersCloseReachesThePcAfterItsData() throws Exception {
        byte[] reply = random(70000);
        LinkedBlockingQueue<byte[]> received = new LinkedBlockingQueue<byte[]>();
        ServerSocket listener = replyingServer(reply, received);
        serve(new ForwardService("127.0.0.1", listener.getLocalPort()));
        pc.send(2, CMD_OPEN);
        pc.send(2, CMD_DATA, "ping".getBytes());
        assertArrayEquals("ping".getBytes(), received.poll(FakeAccessory.WAIT_MS, TimeUnit.MILLISECONDS));
        assertTrue(FakeAccessory.waitUntil(() -> pc.count(2, CMD_CLOSE) == 1));
        assertArrayEquals(reply, pc.dataFor(2));
        FakeAccessory.Frame last = pc.frames().get(pc.frames().size() - 1);
        assertEquals(CMD_CLOSE, last.command);
        listener.close();
    }

    @Test
    void forwardEndsTheServerConnectionWhenThePcCloses() throws Exception {
        final ServerSocket listener = new ServerSocket(0, 8, InetAddress.getByName("127.0.0.1"));
        final LinkedBlockingQueue<byte[]> seen = new LinkedBlockingQueue<byte[]>();
        Thread t = new Thread(() -> {
            try {
                Socket s = listener.accept();
                ByteArrayOutputStream all = new ByteArrayOutputStream();
                byte[] buffer = new byte[1024];
                int n;
                while ((n = s.getInputStream().read(buffer)) > 0) all.write(buffer, 0, n);
                seen.add(all.toByteArray()); // the end of the stream came
                s.close();
            } catch (Exception e) {
                seen.add(new byte[] {'!'});
            }
        });
        t.start();
        serve(new ForwardService("127.0.0.1", listener.getLocalPort()));
        pc.send(2, CMD_OPEN);
        pc.send(2, CMD_DATA, "request".getBytes());
        pc.send(2, CMD_CLOSE);
        assertArrayEquals("request".getBytes(), seen.poll(FakeAccessory.WAIT_MS, TimeUnit.MILLISECONDS));
        t.join(FakeAccessory.WAIT_MS);
        listener.close();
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
        final ServerSocket listener = new ServerSocket(0, 8, InetAddress.getByName("127.0.0.1"));
        final LinkedBlockingQueue<byte[]> seen = new LinkedBlockingQueue<byte[]>();
        Thread t = new Thread(() -> {
            try {
                Socket s = listener.accept();
                ByteArrayOutputStream all = new ByteArrayOutputStream();
                byte[] buffer = new byte[1024];
                int n;
                while ((n = s.getInputStream().read(buffer)) > 0) all.write(buffer, 0, n);
                s.getOutputStream().write(reply); // after the end of the request
                s.close();
                seen.add(all.toByteArray());
            } catch (Exception e) {
                seen.add(new byte[] {'!'});
            }
        });
        t.start();
        serve(new ForwardService("127.0.0.1", listener.getLocalPort()));
        pc.send(2, CMD_OPEN);
        pc.send(2, CMD_DATA, "request".getBytes());
        pc.send(2, Frames.CMD_SHUT);
        assertArrayEquals("request".getBytes(), seen.poll(FakeAccessory.WAIT_MS, TimeUnit.MILLISECONDS));
        assertTrue(FakeAccessory.waitUntil(() -> pc.count(2, Frames.CMD_SHUT) == 1));
        assertArrayEquals(reply, pc.dataFor(2));
        List<FakeAccessory.Frame> mine = pc.framesFor(2);
        assertEquals(Frames.CMD_SHUT, mine.get(mine.size() - 1).command);
        assertEquals(0, pc.count(2, CMD_CLOSE));
        assertTrue(FakeAccessory.waitUntil(() -> link.connectionCount() == 0));
        t.join(FakeAccessory.WAIT_MS);
        listener.close();
    }
}
