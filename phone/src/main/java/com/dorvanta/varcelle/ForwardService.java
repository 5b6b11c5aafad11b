package com.dorvanta.varcelle;

import java.io.Closeable;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;

/**
 * Connects every connection to a TCP server (a server inside the app, usually on 127.0.0.1) and
 * relays bytes both ways until either end closes. A server that cannot be reached closes the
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
        // Without half-close, the end of either direction ends both: each pump closes both sides.
        Thread toServer = new Thread(new Runnable() {
            @Override
            public void run() {
                try {
                    copy(connection.getInputStream(), socket.getOutputStream());
                } catch (IOException ignored) {
                    // The other pump, or the link, ended the connection.
                } finally {
                    closeQuietly(socket);
                    connection.close();
                }
            }
        }, "varcelle-forward-" + (connection.getId() & 0xFFFFFFFFL));
        toServer.setDaemon(true);
        toServer.start();
        try {
            copy(socket.getInputStream(), connection.getOutputStream());
        } catch (IOException ignored) {
            // As above.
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
