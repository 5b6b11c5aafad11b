package com.dorvanta.varcelle.tools;

import com.dorvanta.varcelle.AccessoryLink;
import com.dorvanta.varcelle.Connection;
import com.dorvanta.varcelle.ConnectionHandler;
import com.dorvanta.varcelle.EchoService;
import com.dorvanta.varcelle.ForwardService;
import com.dorvanta.varcelle.LinkOptions;
import java.io.BufferedInputStream;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The library as the app of varcelle-demo's simulated phone. It listens on 127.0.0.1 for the
 * demo's accessory socket; each accepted socket is one plug of the phone, served by a new link
 * until the cable is pulled, and the next plug is waited for.
 *
 * <pre>
 * java -cp varcelle-phone.jar:varcelle-phone-tools.jar com.dorvanta.varcelle.tools.SimulatedPhone
 *      [--port N] [--v1] [--reverse PORT:SEND:SAVE]... (--echo | --forward HOST:PORT)
 * </pre>
 *
 * It prints "accessory socket on 127.0.0.1:N" once listening (N is free when --port is 0 or left
 * out), then one line per plug and unplug, and "protocol version V" once the PC settled it.
 * {@code --v1} makes it a version 1 app. Each {@code --reverse} opens a connection to the PC's
 * PORT once per plug (version 2): it sends the file SEND, ends its sending, saves all it receives
 * to SAVE, and prints "reverse PORT: N bytes back" or "reverse PORT: failed: why".
 */
public final class SimulatedPhone {
    private SimulatedPhone() {}

    public static void main(String[] args) throws IOException {
        int port = 0;
        ConnectionHandler service = null;
        LinkOptions options = new LinkOptions();
        final List<String[]> reverses = new ArrayList<String[]>();
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--port") && i + 1 < args.length) {
                port = Integer.parseInt(args[++i]);
            } else if (args[i].equals("--v1")) {
                options.setMaxVersion(1);
            } else if (args[i].equals("--reverse") && i + 1 < args.length) {
                String[] parts = args[++i].split(":", 3);
                if (parts.length != 3) {
                    service = null;
                    break;
                }
                reverses.add(parts);
            } else if (args[i].equals("--echo")) {
                service = new EchoService();
            } else if (args[i].equals("--forward") && i + 1 < args.length) {
                String target = args[++i];
                int colon = target.lastIndexOf(':');
                service = new ForwardService(target.substring(0, colon), Integer.parseInt(target.substring(colon + 1)));
            } else {
                service = null;
                break;
            }
        }
        if (service == null) {
            System.err.println("usage: SimulatedPhone [--port N] [--v1] [--reverse PORT:SEND:SAVE]..."
                    + " (--echo | --forward HOST:PORT)");
            System.exit(1);
        }
        ServerSocket listener = new ServerSocket(port, 4, InetAddress.getByName("127.0.0.1"));
        System.out.println("accessory socket on 127.0.0.1:" + listener.getLocalPort());
        System.out.flush();
        for (;;) {
            Socket socket = listener.accept();
            socket.setTcpNoDelay(true);
            say("plugged in");
            // Buffered, so that a record's header and its bytes usually come with one system call.
            final AccessoryLink link = new AccessoryLink(
                    RecordStreams.input(new BufferedInputStream(socket.getInputStream(), 1 << 17)),
                    RecordStreams.output(socket.getOutputStream()), options);
            Thread side = new Thread(new Runnable() {
                @Override
                public void run() {
                    reportVersionAndConnect(link, reverses);
                }
            }, "varcelle-reverse");
            side.setDaemon(true);
            side.start();
            link.serve(service);
            socket.close();
            say("unplugged: " + link.endReason());
        }
    }

    private static void reportVersionAndConnect(AccessoryLink link, List<String[]> reverses) {
        int version;
        try {
            version = link.awaitProtocolVersion(60, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            return;
        }
        if (version == 0) return; // unplugged first, or a version 1 PC with no client yet
        say("protocol version " + version);
        for (String[] r : reverses) {
            int port = Integer.parseInt(r[0]);
            try {
                say("reverse " + port + ": " + roundTrip(link, port, r[1], r[2]) + " bytes back");
            } catch (IOException e) {
                say("reverse " + port + ": failed: " + e.getMessage());
            }
        }
    }

    /** Sends the file, ends the sending, saves what comes back; the byte count saved. */
    private static long roundTrip(AccessoryLink link, int port, String send, String save) throws IOException {
        Connection c = link.connect(port);
        try {
            InputStream file = new FileInputStream(send);
            try {
                copy(file, c.getOutputStream());
            } finally {
                file.close();
            }
            c.shutdownOutput();
            OutputStream saved = new FileOutputStream(save);
            try {
                return copy(c.getInputStream(), saved);
            } finally {
                saved.close();
            }
        } finally {
            c.close();
        }
    }

    private static long copy(InputStream in, OutputStream out) throws IOException {
        byte[] buffer = new byte[65536];
        long total = 0;
        int n;
        while ((n = in.read(buffer)) > 0) {
            out.write(buffer, 0, n);
            total += n;
        }
        return total;
    }

    private static synchronized void say(String line) {
        System.out.println(line);
        System.out.flush();
    }
}
