package com.dorvanta.varcelle;

import java.io.Closeable;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;

/**
 * Connects every connection to a TCP server (a server inside the app, usually on 127.0.0.1) and
 * relays bytes both ways. In protocol version 1 the relay ends when either end closes; in version
 * 2 the end of one direction passes through alone (half-close), and the relay ends once both
 * directions have ended or either end aborts. A server that cannot be reached closes the
 * connection, so the PC client sees its connection end.
 */
public final class ForwardService implements ConnectionHandler {
    private final String host;
    private final int port;
    private final int connectTimeoutMillis;

    public ForwardService(String host, int port) {
        this(host, port, 10000);
    }

    public ForwardService(String host, int port, int connectTimeoutMillis) {
        if (port < 1 || port > 65535) throw new IllegalArgumentException("port " + port);
        this.host = host;
        this.port = port;
        this.connectTimeoutMillis = connectTimeoutMillis;
    }

    @Override
    public void handle(final Connection connection) throws IOException {
        final Socket socket = new Socket();
        try {
            socket.setTcpNoDelay(true);
            socket.connect(new InetSocketAddress(host, port), connectTimeoutMillis);
        } catch (IOException e) {
            connection.getLink().log("connection " + (connection.getId() & 0xFFFFFFFFL) + ": cannot reach "
                    + host + ":" + port + " (" + e.getMessage() + ")");
            closeQuietly(socket);
            return;
        }
        // Version 2 passes the end of one direction on as the end of that direction alone, so a
        // client that ends its request and waits for the answer gets it; the relay ends when both
        // directions have. Without half-close, the end of either direction ends both: each pump
        // closes both sides. A failure, or the PC aborting, ends both at once.
        final boolean halfClose = connection.credited;
        Thread toServer = new Thread(new Runnable() {
            @Override
            public void run() {
                boolean passedOn = false;
                try {
                    copy(connection.getInputStream(), socket.getOutputStream());
                    if (halfClose && connection.isInputShutdown()) {
                        // The PC ended its sending in order: the server's input ends alone.
                        socket.shutdownOutput();
                        passedOn = true;
                    }
                } catch (IOException ignored) {
                    // The other pump, or the link, ended the connection.
                } finally {
                    if (!passedOn) {
                        closeQuietly(socket);
                        connection.close();
                    }
                }
            }
        }, "varcelle-forward-" + (connection.getId() & 0xFFFFFFFFL));
        toServer.setDaemon(true);
        toServer.start();
        try {
            copy(socket.getInputStream(), connection.getOutputStream());
            if (halfClose) {
                connection.shutdownOutput();
                toServer.join();
            }
        } catch (IOException ignored) {
            // The PC, the server or the link ended the connection.
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            connection.close();
            closeQuietly(socket);
        }
    }

    static void copy(InputStream in, OutputStream out) throws IOException {
        byte[] buffer = new byte[65536];
        int n;
        while ((n = in.read(buffer)) > 0) {
            out.write(buffer, 0, n);
        }
        out.flush();
    }

    static void closeQuietly(Closeable c) {
        try {
            c.close();
        } catch (IOException ignored) {
            // Nothing more can be done with it.
        }
    }
}
