// Velmora ciphertexts in .NET (Framework 4.6 or later, or .NET 5 and later) with
// System.Security.Cryptography.Aes. On .NET 5 and later, the ANSI code pages need, once:
//     Encoding.RegisterProvider(CodePagesEncodingProvider.Instance);
using System;
using System.Security.Cryptography;
using System.Text;

public static class VelmoraCipher
{
    const int Limit = 4096; // the component's working buffer, in bytes of the code page

    // The first 16 bytes of the CipherKey setting (a final LF or CRLF is not part of it).
    public static byte[] ServiceKey(byte[] setting)
    {
        int length = setting.Length;
        if (length > 0 && setting[length - 1] == (byte)'\n')
        {
            length--;
            if (length > 0 && setting[length - 1] == (byte)'\r') length--;
        }
        if (length < 16) throw new ArgumentException("the key setting has fewer than 16 bytes");
        var key = new byte[16];
        Array.Copy(setting, key, 16);
        return key;
    }

    // AES-128 on the whole 16-byte blocks, each on its own; the tail stays in the clear.
    static byte[] Ecb(byte[] data, byte[] key, bool encrypt)
    {
        var result = (byte[])data.Clone();
        int whole = data.Length / 16 * 16;
        if (whole == 0) return result;
        using (var aes = Aes.Create())
        {
            aes.Mode = CipherMode.ECB;
            aes.Padding = PaddingMode.None;
            aes.Key = key;
            using (var transform = encrypt ? aes.CreateEncryptor() : aes.CreateDecryptor())
            {
                transform.TransformFinalBlock(data, 0, whole).CopyTo(result, 0);
            }
        }
        return result;
    }

    // Strict one way: a character the code page lacks raises EncoderFallbackException.
    static Encoding CodePage(int codePage) =>
        Encoding.GetEncoding(codePage, EncoderFallback.ExceptionFallback, new DecoderReplacementFallback("\uFFFD"));

    public static string Encrypt(string text, byte[] setting, int codePage = 1252)
    {
        byte[] data = CodePage(codePage).GetBytes(text);
        if (data.Length > Limit) throw new ArgumentException("the text is longer than 4096 bytes");
        return Convert.ToBase64String(Ecb(data, ServiceKey(setting), true));
    }

    public static string Decrypt(string ciphertext, byte[] setting, int codePage = 1252)
    {
        // As the component: a space is "+", other characters outside the alphabet are
        // skipped, the first "=" (or NUL) ends the text, the bits of an unfinished group are
        // dropped, and a "=" at the first or second place of a group gives an empty text.
        // (The component reads the ciphertext in the code page first, best fit included; here
        // a character outside ASCII is skipped.)
        var kept = new StringBuilder();
        foreach (char c in ciphertext)
        {
            if (c == '\0') break;
            if (c == '=')
            {
                if (kept.Length % 4 < 2) return "";
                break;
            }
            char d = c == ' ' ? '+' : c;
            if ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z') || (d >= '0' && d <= '9') || d == '+' || d == '/')
                kept.Append(d);
        }
        if (kept.Length % 4 == 1) kept.Length--; // six bits make no byte
        while (kept.Length % 4 != 0) kept.Append('=');
        byte[] data = Convert.FromBase64String(kept.ToString());
        if (data.Length > Limit) throw new ArgumentException("the ciphertext decodes to more than 4096 bytes");
        byte[] plain = Ecb(data, ServiceKey(setting), false);
        int end = Array.IndexOf(plain, (byte)0); // the text ends at the first zero byte
        return CodePage(codePage).GetString(plain, 0, end < 0 ? plain.Length : end);
    }
}
