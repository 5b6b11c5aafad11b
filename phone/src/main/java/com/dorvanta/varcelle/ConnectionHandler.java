package com.dorvanta.varcelle;

import java.io.IOException;

/** Serves one connection from the PC. The connection is closed when this returns or throws. */
public interface ConnectionHandler {
    void handle(Connection connection) throws IOException;
}
