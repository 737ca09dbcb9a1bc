// Where the connector finds the service: the port and signing secret that the service publishes
// under SOFTWARE\Parlevox in the machine hive at every start. On Windows that is the registry,
// 64-bit view first (the service always writes there; a 32-bit Tally would otherwise be redirected
// to WOW6432Node), then the 32-bit view. On Linux, where the service keeps its registry as one
// JSON file per hive, the connector reads that file the same way the service's own code does.
using System;
using System.Collections.Generic;
using System.IO;
using Microsoft.Win32;

namespace Parlevoxsender
{
    public sealed class Rendezvous
    {
        public int Port;
        public byte[] Secret;
    }

    public static class RendezvousReader
    {
        public const string NotPublished = "handshake: service has not published port/secret";
        public const string SecretMalformed = "handshake: secret malformed";
        const string KeyPath = @"SOFTWARE\Parlevox";

        // Returns the published values, or null with error set to one of the texts above.
        public static Rendezvous Read(out string error)
        {
            object port, secret;
            bool isUnix = Environment.OSVersion.Platform == PlatformID.Unix ||
                          Environment.OSVersion.Platform == PlatformID.MacOSX;
            string dir = Environment.GetEnvironmentVariable("PARLEVO_REGISTRY_DIR");
            if (!string.IsNullOrEmpty(dir) || isUnix)
                ReadHiveFile(MachineHiveFile(dir), out port, out secret);
            else
                ReadWindowsRegistry(out port, out secret);
            return Decode(port, secret, out error);
        }

        internal static Rendezvous Decode(object port, object secret, out string error)
        {
            long p;
            if (port is int) p = (int)port;
            else if (port is long) p = (long)port;
            else if (port is double) p = (long)(double)port;
            else p = -1;
            // A REG_DWORD comes back from the Windows API as a signed int.
            if (port is int && p < 0) p += 1L << 32;
            string s = secret as string;
            if (p <= 0 || p > 65535 || string.IsNullOrEmpty(s)) { error = NotPublished; return null; }
            byte[] key = Signer.FromHex(s);
            if (key == null || key.Length != 32) { error = SecretMalformed; return null; }
            error = null;
            return new Rendezvous { Port = (int)p, Secret = key };
        }

        static void ReadWindowsRegistry(out object port, out object secret)
        {
            port = secret = null;
            foreach (RegistryView view in new[] { RegistryView.Registry64, RegistryView.Registry32 })
            {
                try
                {
                    using (RegistryKey hklm = RegistryKey.OpenBaseKey(RegistryHive.LocalMachine, view))
                    using (RegistryKey key = hklm.OpenSubKey(KeyPath, false))
                    {
                        if (key == null) continue;
                        port = key.GetValue("Port");
                        secret = key.GetValue("Secret");
                        if (port != null && secret != null) return;
                    }
                }
                catch (Exception)
                {
                    // No right to read this view: try the other one.
                }
            }
        }

        // The same folder rule as the service: PARLEVO_REGISTRY_DIR, else the system-wide hive a
        // root service wrote, else the user's own.
        static string MachineHiveFile(string dir)
        {
            const string name = "HKEY_LOCAL_MACHINE.json";
            if (!string.IsNullOrEmpty(dir)) return Path.Combine(dir, name);
            string system = Path.Combine("/etc/parlevox", name);
            if (File.Exists(system)) return system;
            string config = Environment.GetEnvironmentVariable("XDG_CONFIG_HOME");
            if (string.IsNullOrEmpty(config))
                config = Path.Combine(Environment.GetEnvironmentVariable("HOME") ?? "/", ".config");
            return Path.Combine(Path.Combine(config, "parlevox"), name);
        }

        static void ReadHiveFile(string file, out object port, out object secret)
        {
            port = secret = null;
            Dictionary<string, object> root;
            try
            {
                root = Json.Parse(File.ReadAllText(file)) as Dictionary<string, object>;
            }
            catch (Exception)
            {
                return;  // missing or unreadable: nothing published
            }
            foreach (string path in new[] { KeyPath, @"SOFTWARE\WOW6432Node\Parlevox" })
            {
                Dictionary<string, object> node = root;
                foreach (string seg in path.Split('\\')) node = Child(node, "keys", seg);
                if (node == null) continue;
                port = HiveValue(node, "Port");
                secret = HiveValue(node, "Secret");
                if (port != null && secret != null) return;
            }
        }

        // Key and value names compare without regard to case, as in the registry.
        static Dictionary<string, object> Child(Dictionary<string, object> node, string kind, string name)
        {
            object group;
            if (node == null || !node.TryGetValue(kind, out group)) return null;
            var d = group as Dictionary<string, object>;
            if (d == null) return null;
            foreach (KeyValuePair<string, object> kv in d)
                if (string.Equals(kv.Key, name, StringComparison.OrdinalIgnoreCase))
                    return kv.Value as Dictionary<string, object>;
            return null;
        }

        static object HiveValue(Dictionary<string, object> node, string name)
        {
            Dictionary<string, object> v = Child(node, "values", name);
            object data;
            return v != null && v.TryGetValue("data", out data) ? data : null;
        }
    }
}
