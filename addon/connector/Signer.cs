// Request signing for the service's loopback API: HMAC-SHA256, under the shared secret, over five
// lines (method, decoded path without query, Unix seconds, nonce, SHA-256 hex of the exact body)
// joined by a single line feed, written as lower-case hex. This is the one scheme the service
// checks; any difference in a byte gives "loopback: signature mismatch".
using System;
using System.Globalization;
using System.Security.Cryptography;
using System.Text;

namespace Parlevoxsender
{
    public static class Signer
    {
        public const string TimestampHeader = "X-Parlevo-Timestamp";
        public const string NonceHeader = "X-Parlevo-Nonce";
        public const string SignatureHeader = "X-Parlevo-Signature";

        public static string CanonicalString(string method, string path, long unixSeconds, string nonce, byte[] body)
        {
            return method + "\n" + path + "\n" + unixSeconds.ToString(CultureInfo.InvariantCulture) + "\n" +
                   nonce + "\n" + Sha256Hex(body);
        }

        public static string Sign(byte[] secret, string method, string path, long unixSeconds, string nonce, byte[] body)
        {
            byte[] canonical = Encoding.UTF8.GetBytes(CanonicalString(method, path, unixSeconds, nonce, body));
            using (var mac = new HMACSHA256(secret))
                return Hex(mac.ComputeHash(canonical));
        }

        public static string Sha256Hex(byte[] data)
        {
            using (var sha = SHA256.Create())
                return Hex(sha.ComputeHash(data ?? new byte[0]));
        }

        // Sixteen random bytes as 32 hex digits: never repeats within the service's replay window.
        public static string NewNonce()
        {
            var b = new byte[16];
            using (var rng = new RNGCryptoServiceProvider()) rng.GetBytes(b);
            return Hex(b);
        }

        public static long UnixSeconds(DateTime utc)
        {
            return (long)Math.Floor((utc - new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc)).TotalSeconds);
        }

        public static string Hex(byte[] bytes)
        {
            var sb = new StringBuilder(bytes.Length * 2);
            foreach (byte b in bytes) sb.Append(b.ToString("x2", CultureInfo.InvariantCulture));
            return sb.ToString();
        }

        // Null unless text is an even number of hex digits.
        public static byte[] FromHex(string text)
        {
            if (text == null || text.Length % 2 != 0) return null;
            var out_ = new byte[text.Length / 2];
            for (int i = 0; i < out_.Length; i++)
            {
                int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
                if (hi < 0 || lo < 0) return null;
                out_[i] = (byte)(hi << 4 | lo);
            }
            return out_;
        }

        static int HexDigit(char c)
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        }
    }
}
