package com.dorvanta.varcelle.tools;

import com.dorvanta.varcelle.AccessoryLink;
import com.dorvanta.varcelle.ConnectionHandler;
import com.dorvanta.varcelle.EchoService;
import com.dorvanta.varcelle.ForwardService;
import java.io.BufferedInputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;

/**
 * The library as the app of varcelle-demo's simulated phone. It listens on 127.0.0.1 for the
 * demo's accessory socket; each accepted socket is one plug of the phone, served by a new link
 * until the cable is pulled, and the next plug is waited for.
 *
 * <pre>
 * java -cp varcelle-phone.jar:varcelle-phone-tools.jar com.dorvanta.varcelle.tools.SimulatedPhone
 *      [--port N] (--echo | --forward HOST:PORT)
 * </pre>
 *
 * It prints "accessory socket on 127.0.0.1:N" once listening (N is free when --port is 0 or left
 * out), then one line per plug and unplug.
 */
public final class SimulatedPhone {
    private SimulatedPhone() {}

    public static void main(String[] args) throws IOException {
        int port = 0;
        ConnectionHandler service = null;
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--port") && i + 1 < args.length) {
                port = Integer.parseInt(args[++i]);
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
            System.err.println("usage: SimulatedPhone [--port N] (--echo | --forward HOST:PORT)");
            System.exit(1);
        }
        ServerSocket listener = new ServerSocket(port, 4, InetAddress.getByName("127.0.0.1"));
        System.out.println("accessory socket on 127.0.0.1:" + listener.getLocalPort());
        System.out.flush();
        for (;;) {
            Socket socket = listener.accept();
            socket.setTcpNoDelay(true);
            System.out.println("plugged in");
            System.out.flush();
            // Buffered, so that a record's header and its bytes usually come with one system call.
            AccessoryLink link = new AccessoryLink(
                    RecordStreams.input(new BufferedInputStream(socket.getInputStream(), 1 << 17)),
                    RecordStreams.output(socket.getOutputStream()));
            link.serve(service);
            socket.close();
            System.out.println("unplugged: " + link.endReason());
            System.out.flush();
        }
    }
}
