// Which number of a ledger a document goes to. Tally keeps a party's numbers in free-text fields
// (a contact list whose entry may be marked as the WhatsApp number, the Mobile No. field, each
// with its own country code), and shops type anything there: two numbers in one field, a
// landline with its STD code, "+44 ...". The service adds 91 to any ten digits it gets, so the
// choice and the refusals are made here, where the ledger's name can go into the message.
using System;
using System.Text;

namespace Parlevoxsender
{
    public static class RecipientPicker
    {
        // Candidates in order of preference, each a number field and its country code field (the
        // code may be empty, "91", "+91" or "0091" for India). The first that holds an Indian
        // mobile number wins and comes back as 12 digits starting with 91. Otherwise null, and
        // error says why, for the first candidate that was not empty (a foreign code first, as
        // the user must learn that Parlevox cannot send there).
        public static string Pick(string party, string[] numbers, string[] codes, out string error)
        {
            string firstError = null, foreign = null;
            bool any = false;
            for (int i = 0; i < numbers.Length; i++)
            {
                string field = (numbers[i] ?? "").Trim();
                if (field.Length == 0) continue;
                any = true;
                string code = Digits(i < codes.Length ? codes[i] : "").TrimStart('0');
                if (code.Length > 0 && code != "91")
                {
                    if (foreign == null) foreign = ForeignText(party, "has the country code +" + code);
                    continue;
                }
                string why;
                string mobile = FromField(field, out why);
                if (mobile != null) { error = null; return mobile; }
                if (why != null && foreign == null)
                    foreign = ForeignText(party, "is written with another country's code (\"" + why + "\")");
                else if (firstError == null)
                    firstError = "The number \"" + field + "\" in the ledger of " + party +
                                 " is not an Indian mobile number (10 digits beginning with 6, 7, 8 or 9)." +
                                 " Enter the customer's mobile number in the ledger and send again.";
            }
            if (!any)
                error = "No mobile number for " + party + ". Enter it in the ledger (Mobile No., or a contact" +
                        " marked as the WhatsApp number) and send again.";
            else
                error = foreign ?? firstError;
            return null;
        }

        static string ForeignText(string party, string what)
        {
            return "The number of " + party + " " + what + ". Parlevox can only send to Indian mobile numbers (+91).";
        }

        // The first Indian mobile number in a field that may hold several ("98765 43210,
        // 91234 56789", "98765 43210 / 022 2345 6789"). why is the first number written with an
        // international prefix that is not India's, as typed.
        static string FromField(string field, out string why)
        {
            why = null;
            foreach (string part in field.Split(new[] { ',', ';', '/', '|', '\n', '\r', '&' }, StringSplitOptions.RemoveEmptyEntries))
            {
                string p = part.Trim();
                if (p.Length == 0) continue;
                string d = Digits(p);
                bool international = p.StartsWith("+", StringComparison.Ordinal) || d.StartsWith("00", StringComparison.Ordinal);
                if (international)
                {
                    string rest = d.TrimStart('0');
                    if (!rest.StartsWith("91", StringComparison.Ordinal))
                    {
                        if (why == null) why = p;
                        continue;
                    }
                    d = rest;
                }
                string m = Mobile(d);
                if (m != null) return m;
                // Two numbers separated only by a space: "9876543210 9123456789".
                if (d.Length == 20 && (m = Mobile(d.Substring(0, 10))) != null) return m;
            }
            return null;
        }

        // 91 + ten digits for an Indian mobile written with or without 0 or 91 in front.
        static string Mobile(string d)
        {
            if (d.Length == 11 && d[0] == '0') d = d.Substring(1);
            else if (d.Length == 12 && d.StartsWith("91", StringComparison.Ordinal)) d = d.Substring(2);
            if (d.Length != 10 || d[0] < '6') return null;
            return "91" + d;
        }

        static string Digits(string s)
        {
            var sb = new StringBuilder();
            foreach (char c in s ?? "")
                if (c >= '0' && c <= '9') sb.Append(c);
            return sb.ToString();
        }
    }
}
