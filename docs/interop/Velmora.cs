// Velmora ciphertexts in .NET (Framework 4.6 or later, .NET 5 and later, or Mono) with
// System.Security.Cryptography.Aes. On .NET 5 and later, the ANSI code pages need, once:
//     Encoding.RegisterProvider(CodePagesEncodingProvider.Instance);
// As a program (csc Velmora.cs, or Mono's mcs Velmora.cs and mono Velmora.exe):
//     Velmora encrypt KEYFILE [CODEPAGE] < text        prints the ciphertext
//     Velmora decrypt KEYFILE [CODEPAGE] < ciphertext  prints the text
// As the velmora command: on Linux a key file that its group or others can access is
// refused (chmod 600), and a failure is one line on standard error with its status (2
// usage or input, 3 key). From your code: VelmoraCipher.Encrypt and VelmoraCipher.Decrypt.
using System;
using System.IO;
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

public static class VelmoraProgram
{
    const string Usage = "usage: Velmora encrypt|decrypt KEYFILE [CODEPAGE] < input";

    sealed class Refusal : Exception
    {
        public readonly int Status;
        public Refusal(int status, string message) : base(message) { Status = status; }
    }

    // The key file's bytes; on Linux only if its group and others have no access to it
    // (.NET has no call for the mode before .NET 7: stat(1) tells it there).
    static byte[] ReadKeyFile(string path)
    {
        byte[] setting;
        try { setting = File.ReadAllBytes(path); }
        catch (Exception e) when (e is IOException || e is UnauthorizedAccessException || e is ArgumentException)
        {
            throw new Refusal(3, "cannot read the key file '" + path + "': " + e.Message);
        }
        string mode = OthersMayAccess(path);
        if (mode != null)
            throw new Refusal(3, "the key file '" + path + "' can be read or changed by others (mode " + mode + "); chmod 600 it");
        return setting;
    }

    // The file's mode as octal digits when its group or others have any access to it, on
    // Linux; null otherwise (and on Windows, where its access list decides).
    static string OthersMayAccess(string path)
    {
#if NET7_0_OR_GREATER
        if (OperatingSystem.IsWindows()) return null;
        int bits = (int)File.GetUnixFileMode(path);
#else
        if (Environment.OSVersion.Platform != PlatformID.Unix) return null;
        var stat = new System.Diagnostics.ProcessStartInfo("stat", "-c %a -- \"" + path.Replace("\"", "\\\"") + "\"")
        {
            RedirectStandardOutput = true,
            UseShellExecute = false,
        };
        int bits;
        using (var process = System.Diagnostics.Process.Start(stat))
        {
            string text = process.StandardOutput.ReadToEnd().Trim();
            process.WaitForExit();
            if (process.ExitCode != 0 || text.Length == 0) throw new Refusal(3, "cannot read the mode of '" + path + "'");
            bits = Convert.ToInt32(text, 8);
        }
#endif
        return (bits & 0x3F) != 0 ? Convert.ToString(bits & 0x1FF, 8).PadLeft(3, '0') : null;
    }

    static int Run(string[] args)
    {
        if (args.Length < 2 || args.Length > 3 || (args[0] != "encrypt" && args[0] != "decrypt"))
            throw new Refusal(2, Usage);
        int codePage = 1252;
        if (args.Length == 3 && !int.TryParse(args[2], out codePage))
            throw new Refusal(2, "CODEPAGE is a number, such as 1252 or 949, not '" + args[2] + "'");
        byte[] setting = ReadKeyFile(args[1]);
        try { VelmoraCipher.ServiceKey(setting); }
        catch (ArgumentException e) { throw new Refusal(3, e.Message); }
        string input;
        using (var stdin = Console.OpenStandardInput())
        using (var buffer = new MemoryStream())
        {
            stdin.CopyTo(buffer);
            try { input = new UTF8Encoding(false, true).GetString(buffer.ToArray()); }
            catch (DecoderFallbackException) { throw new Refusal(2, "the input is not UTF-8"); }
        }
        string output;
        try
        {
            output = args[0] == "encrypt" ? VelmoraCipher.Encrypt(input, setting, codePage) + "\n"
                                          : VelmoraCipher.Decrypt(input, setting, codePage);
        }
        catch (EncoderFallbackException) { throw new Refusal(2, "code page " + codePage + " cannot hold this text"); }
        catch (NotSupportedException) { throw new Refusal(2, "code page " + codePage + " is not known here"); }
        catch (ArgumentException e) { throw new Refusal(2, e.Message); }
        byte[] bytes = new UTF8Encoding(false).GetBytes(output);
        using (var stdout = Console.OpenStandardOutput()) stdout.Write(bytes, 0, bytes.Length);
        return 0;
    }

    public static int Main(string[] args)
    {
        try { return Run(args); }
        catch (Refusal refusal)
        {
            Console.Error.WriteLine("Velmora: " + refusal.Message);
            return refusal.Status;
        }
    }
}
