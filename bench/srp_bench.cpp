// One full SRP exchange in the extended form (client and server, 2048-bit group, all four messages) against the
// bare modular exponentiations such an exchange performs: g^a, g^x and the client's S; g^x, g^b, v^u and the
// server's S. Those seven exponentiations modulo the 2048-bit prime are what dominates an exchange, so the
// ratio shows what the rest of it (hashing, big-number encoding, message building and parsing) adds.
#include "auth/srp.h"
#include "rtc/crypto.h"

#include <benchmark/benchmark.h>

#include <mbedtls/bignum.h>

#include <cstdlib>

namespace {

struct Output {
    uint8_t* data = nullptr;
    size_t length = 0;
    ~Output() { std::free(data); }
};

bool Exchange()
{
    KytSrpClient* client = KytSrpClient_New();
    KytSrpServer* server = KytSrpServer_New();
    Output m1, m2, m3, m4, none;
    const bool ok = client && server && KytSrpClient_Init(client, true, "drex", "correct horse") == 1 &&
                    KytSrpServer_Init(server, true) == 1 &&
                    KytSrpServer_Configure(server, nullptr, 0) == KYT_SRP_CONFIGURE_NO_INPUT &&
                    KytSrpServer_SetCredentials(server, nullptr, "correct horse") == 1 &&
                    KytSrpClient_Authenticate(client, nullptr, 0, &m1.data, &m1.length) == 1 &&
                    KytSrpServer_Authenticate(server, m1.data, m1.length, &m2.data, &m2.length) == 1 &&
                    KytSrpClient_Authenticate(client, m2.data, m2.length, &m3.data, &m3.length) == 1 &&
                    KytSrpServer_Authenticate(server, m3.data, m3.length, &m4.data, &m4.length) == 0 &&
                    KytSrpClient_Authenticate(client, m4.data, m4.length, &none.data, &none.length) == 0;
    KytSrpClient_Free(client);
    KytSrpServer_Free(server);
    return ok;
}

void SrpExchangeKyt(benchmark::State& state)
{
    for (auto _ : state) {
        if (!Exchange()) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}

struct Mpi {
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
};

void SrpExchangeBaseline(benchmark::State& state)
{
    const KytSrpGroup* group = KytSrp_GetGroup(KYT_SRP_GROUP_2048);
    Mpi N, g, a, b, x, u, clientExponent, base, r;
    mbedtls_mpi_read_binary(&N.v, group->n, group->nLength);
    mbedtls_mpi_read_binary(&g.v, group->g, group->gLength);
    mbedtls_mpi_fill_random(&a.v, 256, mbedtls_f_rng, nullptr);
    mbedtls_mpi_fill_random(&b.v, 256, mbedtls_f_rng, nullptr);
    mbedtls_mpi_fill_random(&x.v, 32, mbedtls_f_rng, nullptr);
    mbedtls_mpi_fill_random(&u.v, 32, mbedtls_f_rng, nullptr);
    mbedtls_mpi_fill_random(&base.v, 255, mbedtls_f_rng, nullptr);
    mbedtls_mpi_mul_mpi(&clientExponent.v, &u.v, &x.v);
    mbedtls_mpi_add_mpi(&clientExponent.v, &clientExponent.v, &a.v);
    const mbedtls_mpi* const powers[][2] = {
        {&g.v, &a.v},    {&g.v, &x.v}, {&base.v, &clientExponent.v}, // client: A, v, S
        {&g.v, &x.v},    {&g.v, &b.v}, {&base.v, &u.v},              // server: v, g^b, v^u
        {&base.v, &b.v},                                             // server: S
    };
    for (auto _ : state) {
        for (const auto& p : powers) {
            if (mbedtls_mpi_exp_mod(&r.v, p[0], p[1], &N.v, nullptr) != 0) {
                state.SkipWithError("exponentiation failed");
                return;
            }
        }
        benchmark::DoNotOptimize(r.v.p);
    }
}

} // namespace

BENCHMARK(SrpExchangeKyt)->Name("SrpExchange2048/kyt")->Unit(benchmark::kMillisecond);
BENCHMARK(SrpExchangeBaseline)->Name("SrpExchange2048/baseline")->Unit(benchmark::kMillisecond);
