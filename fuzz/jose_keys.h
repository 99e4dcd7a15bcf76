// The public key set of the token fuzz target and its seeds, made by
// fuzz_make_seeds; the private keys were never stored. Made again, with new
// seeds, by running fuzz_make_seeds.
#pragma once

constexpr long long kFuzzJoseNow = 1700000000;
constexpr char kFuzzJoseKeySet[] = R"({"keys":[{"kty":"RSA","kid":"rsa","use":"sig","n":"0q0HEWzSpAZbjbx7N0i4mB0PJUA96GS-U0nHYXgic2Y42rpBRbG9quxT0fXe5-SjaObI_53yo-edmilHxkaHMQTHVLcI_8uAecG6Zqc2b0IWmquqrkBLqY1z5_BgNS-I88eE9ljbbZ3O_Iv-dk_HTtgg66R3ZzuxLgAC_snAcLZAOP1Sim7jtzbcSIolUJkToGzw8S5Kfeg604lef3p6IPNruoAH8F15tX0lYrHetHEnfOKQuBgRAccVlYK9XpZ5vuiyblWdblTYrD1o1u199jXofA8e25Q2IxCRpkDhNo4hlWGQPmAvm4wKKU6yq3sMb8ceECMRCNqiAiG4G9tU9Q","e":"AQAB"},{"kty":"EC","kid":"p256","alg":"ES256","crv":"P-256","x":"Z64fRWQqS-nYbY9qgeO8VhiwKWsMMKN1uPbvZCpQguU","y":"uw8mKJ7nfFAP-GJXBblHNDAp8GjcHCRPdTF06R--oXQ"},{"kty":"EC","kid":"p384","crv":"P-384","x":"M51nSa5G2XTGnmqI-JyoFBX2YmPEqZi3XcXtvBrmIgLwLQElR1ODj2rOM_x3kPsz","y":"jpdCtk3JG8iEUIe3c4rhz_KvNPUCXm8HSincRXcmZCEo56MHTBgqv_sTVYp1ab0Z"},{"kty":"EC","kid":"p521","alg":"ES512","use":"sig","crv":"P-521","x":"ACUsKkzmuoL2lLw7Szcw_EwJb3-NX89uL6Bwo4usaFcDBsd6hbtPRULxhGbf7NivwOWCBF3tdyOsrWrQzv4026br","y":"AGPvEbiJGa9UfX-kx_9ktqKdhwndxNmex3-tQvpqMTeVxpYDKb2HQ6Iiw7b56wuFaGRm9TSjrg1NPa0kxniZBa6I"}]})";
