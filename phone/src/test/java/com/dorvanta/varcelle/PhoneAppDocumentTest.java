package com.dorvanta.varcelle;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/** The byte examples of the app developers' document, checked against this library's coder. */
class PhoneAppDocumentTest {
    private static final Pattern BLOCK = Pattern.compile(
            "```frame\\n(OPEN|DATA|CLOSE) id=(\\d+)(?: payload=\"([^\"]*)\")?\\n([0-9A-F ]+)\\n```");

    private static String document() throws IOException {
        File doc = new File(System.getProperty("varcelle.docs", "../docs"), "phone-app.md");
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        InputStream in = new FileInputStream(doc);
        try {
            byte[] buffer = new byte[8192];
            int n;
            while ((n = in.read(buffer)) > 0) all.write(buffer, 0, n);
        } finally {
            in.close();
        }
        return new String(all.toByteArray(), "UTF-8");
    }

    @Test
    void everyFrameExampleIsWhatTheLibraryWrites() throws IOException {
        Matcher m = BLOCK.matcher(document());
        int examples = 0;
        while (m.find()) {
            int command = m.group(1).equals("OPEN") ? 1 : m.group(1).equals("DATA") ? 2 : 3;
            byte[] payload = m.group(3) == null ? new byte[0] : m.group(3).getBytes("UTF-8");
            String[] hex = m.group(4).trim().split(" +");
            byte[] expected = new byte[hex.length];
            for (int i = 0; i < hex.length; i++) expected[i] = (byte) Integer.parseInt(hex[i], 16);
            byte[] written = Frames.frame(Integer.parseInt(m.group(2)), command, payload, 0, payload.length);
            assertArrayEquals(expected, written, m.group(0));
            examples++;
        }
        assertTrue(examples >= 4, "examples found: " + examples);
    }
}
