// The COM face of the connector, the class Tally's TDL creates (ProgID "Parlevoxsender.Connector").
// Every method returns text that TDL can show as it is: "OK: ..." when the service queued the
// document, "ERROR: ..." with the reason otherwise. No exception ever leaves a method: an
// exception thrown into Tally's COM call ends in a TDL error box at best.
using System;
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
            string pub = Environment.GetEnvironmentVariable("PUBLIC");
            if (string.IsNullOrEmpty(pub)) pub = @"C:\Users\Public";
            string dir = pub.TrimEnd('\\', '/') + (pub.Contains("/") ? "/" : "\\") + "Parlevox";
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
