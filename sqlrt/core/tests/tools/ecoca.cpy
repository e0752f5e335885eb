*> The binding's status area (116 bytes): SQLCODE, the message's length
*> and text, the error place, six counters and the warning flags.
01 ECO-CA.
   05 CA-CODE  PIC S9(9) COMP-5.
   05 CA-MLEN  PIC S9(4) COMP-5.
   05 CA-MSG   PIC X(70).
   05 CA-ERRP  PIC X(8).
   05 CA-ERRD  PIC S9(9) COMP-5 OCCURS 6.
   05 CA-WARN  PIC X(8).
