// Command-line host for the connector's tests, run under Mono. It calls the connector as Tally
// does (through the COM class's methods) and prints one JSON line with the outcome, and checks
// the shared signature vectors.
//   ParlevoxsenderTest.exe vectors FILE
//   ParlevoxsenderTest.exe voucher RECIPIENT FILE_PATH VOUCHER_TYPE MESSAGE [timeouts]
//   ParlevoxsenderTest.exe message RECIPIENT TEXT [timeouts]
//   ParlevoxsenderTest.exe file RECIPIENT FILE_PATH CAPTION [timeouts]
//   ParlevoxsenderTest.exe export-path NAME
//   ParlevoxsenderTest.exe export-name NAME
//   ParlevoxsenderTest.exe export-folder
//   ParlevoxsenderTest.exe recipient PARTY WHATSAPP_NUMBER WHATSAPP_CODE MOBILE MOBILE_CODE
//   ParlevoxsenderTest.exe send-on-save (kinds on standard input; a JSON line [kind, answer, LastError] each)
//   ParlevoxsenderTest.exe check
//   ParlevoxsenderTest.exe bench N PDF (prints how long each call keeps Tally waiting)
// timeouts: --connect-timeout-ms N --reply-timeout-ms N
// The registry values come from wherever the connector reads them (PARLEVO_REGISTRY_DIR in tests).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Text;

namespace Parlevoxsender.Test
{
    public static class TestHost
    {
        public static int Main(string[] args)
        {
            if (args.Length < 1) return Usage();
            var rest = new List<string>();
            var client = new Client();
            for (int i = 1; i < args.Length; i++)
            {
                if (args[i] == "--connect-timeout-ms" && i + 1 < args.Length) client.ConnectTimeoutMs = int.Parse(args[++i], CultureInfo.InvariantCulture);
                else if (args[i] == "--reply-timeout-ms" && i + 1 < args.Length) client.ReplyTimeoutMs = int.Parse(args[++i], CultureInfo.InvariantCulture);
                else rest.Add(args[i]);
            }
            var c = new Connector(client);
            string display;
            switch (args[0])
            {
                case "vectors":
                    return rest.Count == 1 ? Vectors(rest[0]) : Usage();
                case "export-path":
                    if (rest.Count != 1) return Usage();
                    Console.WriteLine(c.ExportPath(rest[0]));
                    return 0;
                case "export-name":
                    if (rest.Count != 1) return Usage();
                    Console.WriteLine(c.ExportName(rest[0]));
                    return 0;
                case "export-folder":
                    if (rest.Count != 0) return Usage();
                    Console.WriteLine(c.ExportFolder());
                    return 0;
                case "recipient":
                    if (rest.Count != 5) return Usage();
                    Console.WriteLine("{\"to\":" + Json.Quote(c.PickRecipient(rest[0], rest[1], rest[2], rest[3], rest[4])) +
                                      ",\"error\":" + Json.Quote(c.LastError()) + "}");
                    return 0;
                case "send-on-save":
                    // One kind a line on standard input, answered at once, so that a test can stop
                    // the service between two questions of the same Tally session.
                    for (string kind; (kind = Console.In.ReadLine()) != null;)
                    {
                        string answer = c.SendOnSave(kind);
                        Console.WriteLine("[" + Json.Quote(kind) + "," + Json.Quote(answer) + "," + Json.Quote(c.LastError()) + "]");
                        Console.Out.Flush();
                    }
                    return 0;
                case "bench":
                    return rest.Count == 2 ? Bench(c, int.Parse(rest[0], CultureInfo.InvariantCulture), rest[1]) : Usage();
                case "check":
                    if (rest.Count != 0) return Usage();
                    Console.WriteLine(c.CheckService());
                    return 0;
                case "voucher":
                    if (rest.Count != 4) return Usage();
                    display = c.SendFileWithMessage(rest[0], rest[1], rest[2], rest[3]);
                    break;
                case "message":
                    if (rest.Count != 2) return Usage();
                    display = c.SendMessage(rest[0], rest[1]);
                    break;
                case "file":
                    if (rest.Count != 3) return Usage();
                    display = c.SendFile(rest[0], rest[1], rest[2]);
                    break;
                default:
                    return Usage();
            }
            Console.WriteLine("{" +
                "\"display\":" + Json.Quote(display) +
                ",\"success\":" + (c.LastSuccess() ? "true" : "false") +
                ",\"message_id\":" + Json.Quote(c.LastMessageId()) +
                ",\"status\":" + Json.Quote(c.LastStatus()) +
                ",\"error\":" + Json.Quote(c.LastError()) +
                ",\"not_running\":" + (display.Contains(Client.NotRunningText) ? "true" : "false") + "}");
            return 0;
        }

        static int Vectors(string file)
        {
            var doc = (Dictionary<string, object>)Json.Parse(File.ReadAllText(file, Encoding.UTF8));
            int bad = 0, n = 0;
            foreach (object o in (List<object>)doc["vectors"])
            {
                var v = (Dictionary<string, object>)o;
                n++;
                string got = Signer.Sign(Signer.FromHex(Json.Str(v, "secret_hex")), Json.Str(v, "method"), Json.Str(v, "path"),
                                         (long)(double)v["timestamp"], Json.Str(v, "nonce"), Encoding.UTF8.GetBytes(Json.Str(v, "body")));
                if (got != Json.Str(v, "signature"))
                {
                    bad++;
                    Console.WriteLine("MISMATCH " + Json.Str(v, "name") + ": got " + got + ", want " + Json.Str(v, "signature"));
                }
            }
            Console.WriteLine(n + " vectors, " + bad + " mismatches");
            return bad == 0 && n > 0 ? 0 : 1;
        }

        // Milliseconds per call, as Tally would wait for them (the first call of each kind warms up
        // and is left out): min, median and max over n calls.
        static int Bench(Connector c, int n, string pdf)
        {
            var calls = new List<KeyValuePair<string, Func<string>>>
            {
                new KeyValuePair<string, Func<string>>("CheckService", () => c.CheckService()),
                new KeyValuePair<string, Func<string>>("SendOnSave", () => c.SendOnSave("sale")),
                new KeyValuePair<string, Func<string>>("PickRecipient", () => c.PickRecipient("Acme", "", "", "98765 43210", "+91")),
                new KeyValuePair<string, Func<string>>("SendFileWithMessage", () => c.SendFileWithMessage("9876543210", pdf, "sale", "__TEMPLATE__[PartyName]Acme")),
            };
            foreach (var call in calls)
            {
                string first = call.Value();
                var ms = new List<double>();
                for (int i = 0; i < n; i++)
                {
                    Stopwatch w = Stopwatch.StartNew();
                    call.Value();
                    ms.Add(w.Elapsed.TotalMilliseconds);
                }
                ms.Sort();
                Console.WriteLine(string.Format(CultureInfo.InvariantCulture, "{0,-20} min {1,8:0.00} ms  median {2,8:0.00} ms  max {3,8:0.00} ms  ({4})",
                    call.Key, ms[0], ms[ms.Count / 2], ms[ms.Count - 1], first.Length > 60 ? first.Substring(0, 60) + "..." : first));
            }
            return 0;
        }

        static int Usage()
        {
            Console.Error.WriteLine("usage: ParlevoxsenderTest.exe vectors FILE | voucher TO PATH TYPE MESSAGE | message TO TEXT | file TO PATH CAPTION | export-path NAME | export-name NAME | export-folder | recipient PARTY WA WA_CODE MOBILE MOBILE_CODE | send-on-save | check [--connect-timeout-ms N] [--reply-timeout-ms N]");
            return 2;
        }
    }
}
