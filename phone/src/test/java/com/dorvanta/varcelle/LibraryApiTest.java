package com.dorvanta.varcelle;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * The library runs unchanged on Android: beside the --release 8 compile, its sources import only
 * packages Android has in full (java.io, java.net, java.util and its subpackages).
 */
class LibraryApiTest {
    @Test
    void theLibraryImportsOnlyPackagesAndroidHas() throws IOException {
        File dir = new File(System.getProperty("varcelle.sources", "src/main/java"), "com/dorvanta/varcelle");
        File[] sources = dir.listFiles();
        assertTrue(sources != null && sources.length > 5, "sources not found in " + dir);
        List<String> bad = new ArrayList<String>();
        for (File f : sources) {
            BufferedReader r = new BufferedReader(new InputStreamReader(new FileInputStream(f), "UTF-8"));
            try {
                String line;
                while ((line = r.readLine()) != null) {
                    if (!line.startsWith("import ")) continue;
                    if (!line.matches("import (static )?java\\.(io|net|util)\\..*")
                            && !line.startsWith("import com.dorvanta.varcelle.")) {
                        bad.add(f.getName() + ": " + line);
                    }
                    if (line.contains("java.nio.file") || line.contains("ProcessBuilder")) bad.add(f.getName() + ": " + line);
                }
            } finally {
                r.close();
            }
        }
        assertTrue(bad.isEmpty(), bad.toString());
    }
}
