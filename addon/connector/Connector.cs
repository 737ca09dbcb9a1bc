// The COM face of the connector, the class Tally's TDL creates (ProgID "Parlevoxsender.Connector").
// Every method returns text that TDL can show as it is: "OK: ..." when the service queued the
// document, "ERROR: ..." with the reason otherwise. No exception ever leaves a method: an
// exception thrown into Tally's COM call ends in a TDL error box at best.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using Microsoft.Win32;

[assembly: AssemblyTitle("Parlevox sender")]
[assembly: AssemblyDescription("Sends documents from Tally to the Parlevox service")]
[assembly: AssemblyCompany("Parlevox")]
[assembly: AssemblyProduct("Parlevox")]
[assembly: ComVisible(false)]
[assembly: InternalsVisibleTo("ParlevoxsenderTest")]
[assembly: Guid("5e0b7a41-9c2d-4f3a-8b61-2a7d9e4c1f08")]

namespace Parlevoxsender
{
    [ComVisible(true)]
    [Guid("df22b4bf-0242-4a24-8670-31687ae8cd80")]
    [InterfaceType(ComInterfaceType.InterfaceIsDual)]
    public interface IConnector
    {
        [DispId(1)] string SendFileWithMessage(string recipient, string filePath, string voucherType, string message);
        [DispId(2)] string SendMessage(string recipient, string message);
        [DispId(3)] string SendFile(string recipient, string filePath, string caption);
        [DispId(4)] string ExportPath(string documentName);
        [DispId(5)] bool LastSuccess();
        [DispId(6)] string LastMessageId();
        [DispId(7)] string LastStatus();
        [DispId(8)] string LastError();
        [DispId(9)] string Version();
        [DispId(10)] string ExportFolder();
        [DispId(11)] string PickRecipient(string party, string whatsAppNumber, string whatsAppCountryCode, string mobile, string mobileCountryCode);
        [DispId(12)] string SendOnSave(string voucherType);
        [DispId(13)] string CheckService();
        [DispId(14)] string ExportName(string documentName);
    }

    [ComVisible(true)]
    [Guid(Connector.ClassId)]
    [ProgId("Parlevoxsender.Connector")]
    [ClassInterface(ClassInterfaceType.None)]
    [ComDefaultInterface(typeof(IConnector))]
    public class Connector : IConnector
    {
        public const string ClassId = "3C9F0E2D-B4E5-4A3C-0D8F-2345678901BC";

        // Tally calls on its one UI thread, but TDL may create a new object per call; the last
        // outcome is therefore kept per process so that the Last* methods see it.
        static readonly object Gate = new object();
        static SendOutcome last = new SendOutcome();

        readonly Client client;

        public Connector() : this(new Client()) { }

        // For tests: a client with other time-outs or another rendezvous.
        public Connector(Client client) { this.client = client; }

        public string SendFileWithMessage(string recipient, string filePath, string voucherType, string message)
        {
            return Run(() => client.SendFileWithMessage(Clean(recipient), Clean(filePath), Clean(voucherType), message ?? ""));
        }

        public string SendMessage(string recipient, string message)
        {
            return Run(() => client.SendMessage(Clean(recipient), message ?? ""));
        }

        public string SendFile(string recipient, string filePath, string caption)
        {
            return Run(() => client.SendFile(Clean(recipient), Clean(filePath), caption ?? ""));
        }

        // The full path under the public Parlevox folder at which TDL should export a document
        // (the service's "delete for everyone" removes only files there). The folder is created;
        // characters that Windows refuses in names (voucher numbers such as INV/24-25/7 carry
        // slashes) become "-", and a time stamp keeps an earlier copy that may still be queued.
        // Empty when the folder cannot be made; LastError then says why.
        public string ExportPath(string documentName)
        {
            string dir = PublicFolder();
            try
            {
                Directory.CreateDirectory(dir);
                var name = new StringBuilder();
                foreach (char c in Clean(documentName))
                    name.Append(Array.IndexOf(Path.GetInvalidFileNameChars(), c) >= 0 || c == '/' || c == '\\' || c == ':' ? '-' : c);
                string stem = name.ToString().Trim().TrimEnd('.');
                if (stem.Length == 0) stem = "Document";
                if (stem.EndsWith(".pdf", StringComparison.OrdinalIgnoreCase)) stem = stem.Substring(0, stem.Length - 4);
                return Path.Combine(dir, stem + " " + DateTime.Now.ToString("yyyyMMdd-HHmmss") + ".pdf");
            }
            catch (Exception e)
            {
                lock (Gate) last = new SendOutcome { Error = "Parlevox connector: cannot create " + dir + ": " + e.Message };
                return "";
            }
        }

        // ExportPath's file name alone, for Tally's export file name (the folder goes into the
        // export location); empty on failure, see LastError.
        public string ExportName(string documentName)
        {
            string path = ExportPath(documentName);
            return path.Length == 0 ? "" : Path.GetFileName(path);
        }

        // The folder ExportPath names files in (created), for Tally's export location; empty when
        // it cannot be made, LastError then says why.
        public string ExportFolder()
        {
            string dir = PublicFolder();
            try
            {
                Directory.CreateDirectory(dir);
                return dir;
            }
            catch (Exception e)
            {
                lock (Gate) last = new SendOutcome { Error = "Parlevox connector: cannot create " + dir + ": " + e.Message };
                return "";
            }
        }

        // The number to send to, as 12 digits: the contact marked as the WhatsApp number first,
        // then the Mobile No. field; never a landline or a foreign number. Empty when there is
        // none; LastError then holds the message for the user.
        public string PickRecipient(string party, string whatsAppNumber, string whatsAppCountryCode, string mobile, string mobileCountryCode)
        {
            try
            {
                string error;
                string to = RecipientPicker.Pick(Clean(party), new[] { whatsAppNumber, mobile },
                                                 new[] { whatsAppCountryCode, mobileCountryCode }, out error);
                if (to != null) return to;
                lock (Gate) last = new SendOutcome { Error = error };
            }
            catch (Exception e)
            {
                lock (Gate) last = new SendOutcome { Error = "Parlevox connector: " + e.Message };
            }
            return "";
        }

        // Whether the user switched on sending on save for this voucher kind in the dashboard:
        // "Yes" or "No". When the service cannot be asked, the answer it gave last in this Tally
        // session stands, and "No" when it never answered; LastError says why it was not asked.
        public string SendOnSave(string voucherType)
        {
            string key = OnSaveKey(Clean(voucherType).ToLowerInvariant());
            if (key == null) return "No";
            try
            {
                Dictionary<string, object> settings;
                SendOutcome failed = client.GetJson("/api/settings/templates", out settings);
                lock (Gate)
                {
                    if (failed != null)
                    {
                        last = failed;
                        bool known;
                        return OnSaveSeen.TryGetValue(key, out known) && known ? "Yes" : "No";
                    }
                    bool on = Json.Bool(settings, key);
                    OnSaveSeen[key] = on;
                    return on ? "Yes" : "No";
                }
            }
            catch (Exception e)
            {
                lock (Gate) last = new SendOutcome { Error = "Parlevox connector: " + e.Message };
                return "No";
            }
        }

        // A round trip to the service for the user's check: "OK: ..." with the versions and
        // WhatsApp's state, or "ERROR: ..." saying what to do.
        public string CheckService()
        {
            try
            {
                Dictionary<string, object> health;
                SendOutcome failed = client.GetJson("/api/health", out health);
                if (failed != null)
                {
                    lock (Gate) last = failed;
                    return failed.Display();
                }
                string text = "OK: the Parlevox connector " + Version() + " reached the Parlevox service " +
                              (Json.Str(health, "version") ?? "") + "; WhatsApp is " +
                              (Json.Bool(health, "connected") ? "linked." : "not linked yet (link it in the Parlevox dashboard).");
                lock (Gate) last = new SendOutcome { Success = true, Message = text };
                return text;
            }
            catch (Exception e)
            {
                return "ERROR: Parlevox connector: " + e.Message;
            }
        }

        // The settings key of each voucher kind's send-on-save switch.
        static string OnSaveKey(string kind)
        {
            switch (kind)
            {
                case "sale": return "send_sales_on_save";
                case "receipt": return "send_receipt_on_save";
                case "payment": return "send_payment_on_save";
                case "credit_note": return "send_credit_on_save";
                case "debit_note": return "send_debit_on_save";
                case "sales_order": return "send_sales_order_on_save";
                case "journal": return "send_journal_on_save";
                default: return null;
            }
        }

        static readonly Dictionary<string, bool> OnSaveSeen = new Dictionary<string, bool>();

        static string PublicFolder()
        {
            string pub = Environment.GetEnvironmentVariable("PUBLIC");
            if (string.IsNullOrEmpty(pub)) pub = @"C:\Users\Public";
            return pub.TrimEnd('\\', '/') + (pub.Contains("/") ? "/" : "\\") + "Parlevox";
        }

        public bool LastSuccess() { lock (Gate) return last.Success; }
        public string LastMessageId() { lock (Gate) return last.MessageId; }
        public string LastStatus() { lock (Gate) return last.Status; }
        public string LastError() { lock (Gate) return last.Error; }

        public string Version()
        {
            try { return typeof(Connector).Assembly.GetName().Version.ToString(); }
            catch (Exception) { return ""; }
        }

        string Run(Func<SendOutcome> send)
        {
            SendOutcome o;
            try
            {
                o = send() ?? new SendOutcome { Error = "Parlevox connector: no outcome" };
            }
            catch (Exception e)
            {
                o = new SendOutcome { Error = "Parlevox connector: " + e.Message };
            }
            lock (Gate) last = o;
            return o.Display();
        }

        static string Clean(string s) { return (s ?? "").Trim(); }

        // The registration tool writes ThreadingModel "Both" for every .NET class; Tally and the
        // service's registration check want "Apartment", so it is set here after registration.
        [ComRegisterFunction]
        static void Registered(Type t)
        {
            try
            {
                using (RegistryKey k = Registry.ClassesRoot.OpenSubKey(@"CLSID\{" + ClassId + @"}\InprocServer32", true))
                    if (k != null) k.SetValue("ThreadingModel", "Apartment");
            }
            catch (Exception)
            {
                // Registration itself succeeded; the service's self-heal check reports the rest.
            }
        }

        [ComUnregisterFunction]
        static void Unregistered(Type t) { }
    }
}
