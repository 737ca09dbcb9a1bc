// The testable core of the connector: builds a send request, signs it, posts it to the service on
// 127.0.0.1 over a plain HTTP/1.1 connection with its own connect and reply time-outs, and turns
// every outcome (queued, refused, malformed, not running, no answer) into a SendOutcome. Nothing
// here throws: Tally must never see an exception from the connector.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;

namespace Parlevoxsender
{
    public sealed class SendOutcome
    {
        public bool Success;
        public string Message = "";    // the service's reply text when it gave one
        public string MessageId = "";  // the queue item, when queued
        public string Status = "";     // the item's status, when queued
        public string Error = "";      // why nothing was queued
        public int HttpStatus;         // 0 when no reply came
        public bool NotRunning;        // the service could not be reached

        // One line for the Tally user: "OK: ..." when queued, "ERROR: ..." otherwise.
        public string Display()
        {
            if (Success)
            {
                var sb = new StringBuilder("OK: ").Append(Message.Length > 0 ? Message : "Queued");
                if (MessageId.Length > 0) sb.Append(" (ID ").Append(MessageId).Append(Status.Length > 0 ? ", " + Status : "").Append(')');
                return sb.ToString();
            }
            return "ERROR: " + (Error.Length > 0 ? Error : Message);
        }
    }

    public sealed class Client
    {
        public const string NotRunningText =
            "Parlevox is not running on this PC. Start the Parlevox service (or open Parlevox from the Start menu), then send again.";
        const int MaxReply = 1 << 20;

        // Tally's window is frozen while a call runs. The service is on this PC and queues in
        // milliseconds, so a connection that takes longer than a second is not coming, and a reply
        // that takes several seconds means a hung service: give the user the message instead.
        public int ConnectTimeoutMs = 1000;
        public int ReplyTimeoutMs = 5000;
        // Overridable for tests; the real ones read the registry and the system clock.
        public Func<Tuple<Rendezvous, string>> Locate = () =>
        {
            string err;
            Rendezvous r = RendezvousReader.Read(out err);
            return Tuple.Create(r, err);
        };
        public Func<DateTime> UtcNow = () => DateTime.UtcNow;

        public SendOutcome SendFileWithMessage(string recipient, string filePath, string voucherType, string message)
        {
            return Post("/api/send-file-with-message", new[] {
                "recipient", recipient, "file_path", filePath, "voucher_type", voucherType, "message", message });
        }

        public SendOutcome SendMessage(string recipient, string message)
        {
            return Post("/api/send-message", new[] { "recipient", recipient, "message", message });
        }

        public SendOutcome SendFile(string recipient, string filePath, string caption)
        {
            return Post("/api/send-file", new[] { "recipient", recipient, "file_path", filePath, "caption", caption });
        }

        // fields: key, value, key, value... Null values are left out; the service rejects unknown keys.
        public SendOutcome Post(string path, string[] fields)
        {
            try
            {
                var body = new StringBuilder("{");
                for (int i = 0; i + 1 < fields.Length; i += 2)
                {
                    if (fields[i + 1] == null) continue;
                    if (body.Length > 1) body.Append(',');
                    body.Append(Json.Quote(fields[i])).Append(':').Append(Json.Quote(fields[i + 1]));
                }
                body.Append('}');
                return PostJson(path, Encoding.UTF8.GetBytes(body.ToString()));
            }
            catch (Exception e)
            {
                return Fail("Parlevox connector: " + e.Message);
            }
        }

        SendOutcome PostJson(string path, byte[] body)
        {
            byte[] reply;
            SendOutcome failed = Exchange("POST", path, body, out reply);
            return failed ?? Interpret(reply);
        }

        // GET of a JSON object from the service: null with the object in json, or the failure.
        public SendOutcome GetJson(string path, out Dictionary<string, object> json)
        {
            json = null;
            try
            {
                byte[] reply;
                SendOutcome failed = Exchange("GET", path, new byte[0], out reply);
                if (failed != null) return failed;
                int code;
                string body;
                if (!Split(reply, out code, out body)) return Fail("Parlevox connector: malformed reply from the service");
                Dictionary<string, object> parsed = null;
                try { parsed = Json.Parse(body) as Dictionary<string, object>; }
                catch (FormatException) { }
                if (code < 200 || code >= 300 || parsed == null)
                {
                    // The authentication layer answers in plain text ("loopback: signature mismatch").
                    string why = body.Trim().Length > 0 ? body.Trim() : "Parlevox answered HTTP " + code;
                    return new SendOutcome { HttpStatus = code, Error = Json.Str(parsed, "error") ?? why };
                }
                json = parsed;
                return null;
            }
            catch (Exception e)
            {
                json = null;
                return Fail("Parlevox connector: " + e.Message);
            }
        }

        // One signed request on a fresh connection: null with the whole reply, or the failure
        // (not running, no answer in time, transport error).
        SendOutcome Exchange(string method, string path, byte[] body, out byte[] reply)
        {
            reply = null;
            Tuple<Rendezvous, string> found = Locate();
            if (found.Item1 == null)
            {
                // Never published: the service has not run since it was installed.
                if (found.Item2 == RendezvousReader.NotPublished) return NotRunning(found.Item2);
                return Fail("Parlevox connector: " + found.Item2);
            }
            Rendezvous rv = found.Item1;
            long ts = Signer.UnixSeconds(UtcNow());
            string nonce = Signer.NewNonce();
            string sig = Signer.Sign(rv.Secret, method, path, ts, nonce, body);
            var head = new StringBuilder();
            head.Append(method).Append(' ').Append(path).Append(" HTTP/1.1\r\n");
            head.Append("Host: 127.0.0.1:").Append(rv.Port.ToString(CultureInfo.InvariantCulture)).Append("\r\n");
            if (body.Length > 0 || method == "POST")
            {
                head.Append("Content-Type: application/json\r\n");
                head.Append("Content-Length: ").Append(body.Length.ToString(CultureInfo.InvariantCulture)).Append("\r\n");
            }
            head.Append(Signer.TimestampHeader).Append(": ").Append(ts.ToString(CultureInfo.InvariantCulture)).Append("\r\n");
            head.Append(Signer.NonceHeader).Append(": ").Append(nonce).Append("\r\n");
            head.Append(Signer.SignatureHeader).Append(": ").Append(sig).Append("\r\n");
            head.Append("Connection: close\r\n\r\n");
            byte[] headBytes = Encoding.ASCII.GetBytes(head.ToString());

            var sock = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
            try
            {
                IAsyncResult ar = sock.BeginConnect(IPAddress.Loopback, rv.Port, null, null);
                if (!ar.AsyncWaitHandle.WaitOne(ConnectTimeoutMs))
                    return NotRunning("no connection within " + Seconds(ConnectTimeoutMs));
                try
                {
                    sock.EndConnect(ar);
                }
                catch (SocketException e)
                {
                    return NotRunning(e.Message);
                }
                sock.SendTimeout = ReplyTimeoutMs;
                sock.Send(headBytes);
                if (body.Length > 0) sock.Send(body);
                reply = ReadReply(sock);
                if (reply == null)
                    return Fail("Parlevox did not answer within " + Seconds(ReplyTimeoutMs) +
                                ". The document may still be queued: check the Parlevox dashboard before sending again;" +
                                " if Parlevox keeps not answering, restart the Parlevox service.");
                return null;
            }
            catch (Exception e)
            {
                return Fail("Parlevox connector: " + e.Message);
            }
            finally
            {
                sock.Close();
            }
        }

        // The whole reply (headers and body), or null when the reply time-out ran out first.
        byte[] ReadReply(Socket sock)
        {
            var buf = new MemoryStream();
            var chunk = new byte[8192];
            Stopwatch clock = Stopwatch.StartNew();
            for (;;)
            {
                if (Complete(buf.GetBuffer(), (int)buf.Length)) return buf.ToArray();
                long left = ReplyTimeoutMs - clock.ElapsedMilliseconds;
                if (left <= 0) return null;
                if (!sock.Poll((int)Math.Min(left * 1000, int.MaxValue), SelectMode.SelectRead)) return null;
                int n = sock.Receive(chunk);
                if (n == 0) return buf.ToArray();  // closed by the service
                buf.Write(chunk, 0, n);
                if (buf.Length > MaxReply) throw new IOException("reply larger than 1 MiB");
            }
        }

        // True once the headers and as many body bytes as Content-Length names have arrived.
        static bool Complete(byte[] b, int len)
        {
            int end = HeaderEnd(b, len);
            if (end < 0) return false;
            int want;
            string cl = Header(Encoding.ASCII.GetString(b, 0, end), "Content-Length");
            if (cl == null || !int.TryParse(cl, NumberStyles.None, CultureInfo.InvariantCulture, out want)) return false;
            return len - (end + 4) >= want;
        }

        static int HeaderEnd(byte[] b, int len)
        {
            for (int i = 0; i + 3 < len; i++)
                if (b[i] == '\r' && b[i + 1] == '\n' && b[i + 2] == '\r' && b[i + 3] == '\n') return i;
            return -1;
        }

        static string Header(string head, string name)
        {
            foreach (string line in head.Split(new[] { "\r\n" }, StringSplitOptions.None))
            {
                int colon = line.IndexOf(':');
                if (colon > 0 && string.Equals(line.Substring(0, colon).Trim(), name, StringComparison.OrdinalIgnoreCase))
                    return line.Substring(colon + 1).Trim();
            }
            return null;
        }

        // Status code and body text of a whole reply (Content-Length or chunked); false when malformed.
        static bool Split(byte[] reply, out int code, out string body)
        {
            code = 0;
            body = "";
            int end = HeaderEnd(reply, reply.Length);
            if (end < 0) return false;
            string head = Encoding.ASCII.GetString(reply, 0, end);
            byte[] bodyBytes = new byte[reply.Length - end - 4];
            Array.Copy(reply, end + 4, bodyBytes, 0, bodyBytes.Length);
            string cl = Header(head, "Content-Length");
            int want;
            if (cl != null && int.TryParse(cl, NumberStyles.None, CultureInfo.InvariantCulture, out want) && want < bodyBytes.Length)
                Array.Resize(ref bodyBytes, want);
            if (string.Equals(Header(head, "Transfer-Encoding"), "chunked", StringComparison.OrdinalIgnoreCase))
                bodyBytes = Dechunk(bodyBytes);
            body = Encoding.UTF8.GetString(bodyBytes);
            string[] status = head.Split(new[] { "\r\n" }, StringSplitOptions.None)[0].Split(' ');
            return status.Length >= 2 && int.TryParse(status[1], NumberStyles.None, CultureInfo.InvariantCulture, out code);
        }

        static SendOutcome Interpret(byte[] reply)
        {
            int code;
            string body;
            if (HeaderEnd(reply, reply.Length) < 0) return Fail("Parlevox connector: incomplete reply from the service");
            if (!Split(reply, out code, out body)) return Fail("Parlevox connector: malformed reply from the service");

            var o = new SendOutcome { HttpStatus = code };
            Dictionary<string, object> json = null;
            try { json = Json.Parse(body) as Dictionary<string, object>; }
            catch (FormatException) { }
            if (json == null)
            {
                // The authentication layer answers in plain text ("loopback: signature mismatch").
                o.Error = body.Trim().Length > 0 ? body.Trim() : "Parlevox answered HTTP " + code;
                return o;
            }
            o.Success = code >= 200 && code < 300 && Json.Bool(json, "success");
            o.Message = Json.Str(json, "message") ?? "";
            o.MessageId = Json.Str(json, "message_id") ?? "";
            o.Status = Json.Str(json, "status") ?? "";
            o.Error = Json.Str(json, "error") ?? "";
            if (!o.Success && o.Error.Length == 0 && o.Message.Length == 0) o.Error = "Parlevox answered HTTP " + code;
            return o;
        }

        static byte[] Dechunk(byte[] b)
        {
            var out_ = new MemoryStream();
            int i = 0;
            while (i < b.Length)
            {
                int eol = i;
                while (eol + 1 < b.Length && !(b[eol] == '\r' && b[eol + 1] == '\n')) eol++;
                string sizeText = Encoding.ASCII.GetString(b, i, eol - i).Split(';')[0].Trim();
                int size;
                if (!int.TryParse(sizeText, NumberStyles.HexNumber, CultureInfo.InvariantCulture, out size) || size == 0) break;
                i = eol + 2;
                if (i + size > b.Length) size = b.Length - i;
                out_.Write(b, i, size);
                i += size + 2;
            }
            return out_.ToArray();
        }

        static SendOutcome NotRunning(string why)
        {
            SendOutcome o = Fail(NotRunningText + " (" + why + ")");
            o.NotRunning = true;
            return o;
        }

        static SendOutcome Fail(string error)
        {
            return new SendOutcome { Error = error };
        }

        static string Seconds(int ms)
        {
            return (ms / 1000.0).ToString("0.#", CultureInfo.InvariantCulture) + " seconds";
        }
    }
}
