// The trust anchor of the certificate-chain fuzz target and its seeds: a
// test root made by fuzz_make_seeds with the test PKI. Its private key was
// never stored. Made again, with new seeds, by running fuzz_make_seeds.
#pragma once

constexpr char kFuzzRootPem[] = R"(-----BEGIN CERTIFICATE-----
MIIBvTCCAWOgAwIBAgICA+gwCgYIKoZIzj0EAwIwNTEYMBYGA1UECgwPaGFsY3l4
IHRlc3QgUEtJMRkwFwYDVQQDDBBoYWxjeXggdGVzdCByb290MB4XDTI2MTEyNjEx
NTE1NVoXDTI3MTIyNjExNTE1NVowNTEYMBYGA1UECgwPaGFsY3l4IHRlc3QgUEtJ
MRkwFwYDVQQDDBBoYWxjeXggdGVzdCByb290MFkwEwYHKoZIzj0CAQYIKoZIzj0D
AQcDQgAEr9+6Q/33yLVbjePZNI/7tkWnWNokI77Wkd9DWyF4OE33DWH4rbPlOCMB
OZ7Q0Le2VpIbf5W/Qg/fF9DbyIUhGaNjMGEwDwYDVR0TAQH/BAUwAwEB/zAOBgNV
HQ8BAf8EBAMCAYYwHQYDVR0OBBYEFPFXvlWVDhAzy/R1B4cWFCnVgeIxMB8GA1Ud
IwQYMBaAFPFXvlWVDhAzy/R1B4cWFCnVgeIxMAoGCCqGSM49BAMCA0gAMEUCIAiH
NKdAfw/GQK253t65xqJQrTxZZQVcl1eCeATIXZj9AiEA1n6XwL4hOeDclG1i2IHX
/LE7JSxejfkU6NAjFHQDuYc=
-----END CERTIFICATE-----
)";
