package com.dorvanta.varcelle;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;

/** Sends every byte of a connection back to the PC. */
public final class EchoService implements ConnectionHandler {
    @Override
    public void handle(Connection connection) throws IOException {
        InputStream in = connection.getInputStream();
        OutputStream out = connection.getOutputStream();
        byte[] buffer = new byte[65536];
        int n;
        while ((n = in.read(buffer)) > 0) {
            out.write(buffer, 0, n);
        }
    }
}
